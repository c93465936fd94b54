/*
 * Checks the message texts, fields, log silence and base classes of the library's exceptions, with
 * no board involved. The texts run as a table: text() wraps a constructor call and its arguments
 * in a function, and ExactText calls it and compares the whole what() string. The plain tests then
 * cover what a caller can read from the fields and which standard handlers would catch each type.
 * For that, catchAs() throws default-constructed exceptions, while those that are given arguments
 * go through a lambda in CatchHierarchy.
 */
#include "log_capture.h"
#include "qelexceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace exceptions_test {

namespace {

// what is a function and not a finished string, so the exception is built while its own test runs
// and not while the table is set up.
struct TextCase {
    const char* name;
    std::function<std::string()> what;
    std::string expected;
};

class ExceptionText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ExceptionText, ExactText) {
    EXPECT_EQ(GetParam().what(), GetParam().expected);
}

// Arguments are captured by value, since the call happens after text() has returned. The message
// is copied into a string because what() points into a temporary exception that ends with the
// statement. Character pointers are captured as pointers, so they need storage that lives on, as
// literals do.
template <typename E, typename... Args>
std::function<std::string()> text(Args... args) {
    return [=] { return std::string(E(args...).what()); };
}

const std::error_code timedOut = make_error_code(mme_error::timed_out);

// A null name ends the text where the name would stand: without the first name nothing follows
// "module ". A short read carries two byte counts, received and requested: {6, 16} gives 6 bytes
// against 16 / 4 = 4 words. A code without a detail text leaves two blanks in a row, while an
// exception built from an address alone prints its code as 4294967295, which is 2^32 - 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ExceptionText,
    ::testing::Values(
        TextCase{"BadMagic", text<BadMagicException>(0x1234u, 0x5678u), "Bad magic number"},
        TextCase{"Dependency", text<DependencyException>(0x40u, "QEL", "TTM"),
                 "Dependency error for module in location 0x40; module QEL should be loaded before TTM"},
        TextCase{"DependencyNullModule", text<DependencyException>(0x40u, (const char*)nullptr, "TTM"),
                 "Dependency error for module in location 0x40; module "},
        TextCase{"DependencyNullRequired", text<DependencyException>(0x40u, "QEL", (const char*)nullptr),
                 "Dependency error for module in location 0x40; module QEL should be loaded before "},
        TextCase{"TIDMismatch", text<TIDMismatchException>(0xff00u, 0x1u, 0xabcu),
                 "Type ID mismatch at address ff00; got 0x1 instead of 0xabc"},
        TextCase{"Version", text<VersionException>(0x1000u, QelSoftwareModule::Version::fromWord(0x03002005)),
                 "Unsupported version for module at address 0x1000; got v3.2.5"},
        TextCase{"CommNotConnected", text<CommunicationException>(0x1000u, 0u),
                 "Communication error: Device not connected. (QelErrcode: 0; Addr: 0x1000)"},
        TextCase{"CommStatus", text<CommunicationException>(0x104u, 1u, timedOut),
                 "Communication error: Read status not OK: 5:Timed out, no response received (QelErrcode: 1; "
                 "Addr: 0x104)"},
        TextCase{"CommAddressOnly", text<CommunicationException>(0x20u),
                 "Communication error: Unknown (QelErrcode: 4294967295; Addr: 0x20)"},
        TextCase{"CommUnknownCodeTwoBlanks", text<CommunicationException>(0x10u, 7u),
                 "Communication error:  (QelErrcode: 7; Addr: 0x10)"},
        TextCase{"CommShortRead", text<CommunicationException>(0x10u, 2u, std::vector<uint64_t>{6, 16}),
                 "Communication error: Read data is less than requested (req 4 words, got 6 bytes). (QelErrcode: 2; "
                 "Addr: 0x10)"},
        // Code 2 without its two counts: the detail is left out.
        TextCase{"CommShortReadNoValues", text<CommunicationException>(0x10u, 2u),
                 "Communication error:  (QelErrcode: 2; Addr: 0x10)"},
        TextCase{"CommShortReadOneValue", text<CommunicationException>(0x10u, 2u, std::vector<uint64_t>{6}),
                 "Communication error:  (QelErrcode: 2; Addr: 0x10)"},
        TextCase{"NotPresent", text<not_present>(), "The module is not present at given address"},
        TextCase{"ReadOnly", text<readOnlyException>(), "Can't write a read only property"},
        TextCase{"WriteOnly", text<writeOnlyException>(), "Can't read a write only property"},
        TextCase{"Debugger", text<debugger_unavailable>(),
                 "The QEL was not instatiated with the requested calibrator debugger"},
        TextCase{"Incomplete", text<incomplete_mastermodule_data>(),
                 "MasterModule data ends in the middle of the modules' list"},
        TextCase{"DependencyError", text<dependency_error>(), "Unsatisfied dependency"},
        TextCase{"UnknownTypeid", text<unknown_typeid>(), "Unable to create module: unknown type ID"},
        TextCase{"BadParent", text<bad_parent>(), "Invalid parent type or unexpected orphane"},
        TextCase{"MissingMetadata", text<missing_required_metadata>(), "Missing required metadata"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Exceptions, CommunicationExceptionFields) {
    CommunicationException fromAddress(0x20);
    EXPECT_EQ(fromAddress.code, CommunicationException::noCode);
    EXPECT_EQ(fromAddress.errorCode, std::error_code(0, std::system_category()));
    EXPECT_TRUE(fromAddress.values.empty());

    CommunicationException withCode(0x104, 1, timedOut);
    EXPECT_EQ(withCode.errorCode, timedOut);
    EXPECT_EQ(withCode.address, 0x104u);

    // Fields can be changed and the text rebuilt; copies keep their text.
    withCode.code = 0;
    // A changed field reaches the text through this call. With code 0 the text no longer mentions
    // the status, although errorCode was not touched.
    withCode.createMessage();
    CommunicationException copy = withCode;
    EXPECT_STREQ(copy.what(), "Communication error: Device not connected. (QelErrcode: 0; Addr: 0x104)");
}

// The numbers differ from argument to argument, so swapped fields would show, such as got and
// expected.
TEST(Exceptions, FieldsKept) {
    TIDMismatchException tid(1, 2, 3);
    EXPECT_EQ(tid.address, 1u);
    EXPECT_EQ(tid.got, 2u);
    EXPECT_EQ(tid.expected, 3u);
    BadMagicException magic(0x1234, 0x5678);
    EXPECT_EQ(magic.address, 0x1234u);
    EXPECT_EQ(magic.got, 0x5678u);
    VersionException version(0x10, QelSoftwareModule::Version(4, 1, 2));
    EXPECT_EQ(version.version, QelSoftwareModule::Version(4, 1, 2));
}

// Building an exception is not yet an error report: the temporaries are created and dropped
// without a throw, and the log must stay empty.
TEST(Exceptions, ConstructionLogsNothing) {
    qeltest::LogCapture log;
    CommunicationException(1, 1, timedOut);
    BadMagicException(1, 2);
    not_present();
    EXPECT_TRUE(log.records().empty()) << log.dump();
}

// Which of the standard bases catch each exception.
struct Caught {
    // The first matching handler sets one flag. A second throw can add logicError, so it may be
    // true together with invalidArgument or outOfRange.
    bool invalidArgument = false, outOfRange = false, logicError = false, exception = false;
};

// E needs a default constructor. The narrower types are caught before std::logic_error, their
// base, as its handler would otherwise take them.
template <typename E>
Caught catchAs() {
    Caught c;
    try {
        throw E();
    } catch (const std::invalid_argument&) {
        c.invalidArgument = true;
    } catch (const std::out_of_range&) {
        c.outOfRange = true;
    } catch (const std::logic_error&) {
        c.logicError = true;
    } catch (const std::exception&) {
        c.exception = true;
    }
    // Every one is a logic error or not, independently of the order above.
    try {
        throw E();
    } catch (const std::logic_error&) {
        c.logicError = true;
    } catch (...) {
    }
    return c;
}

TEST(Exceptions, CatchHierarchy) {
    for (Caught c : {catchAs<unknown_typeid>(), catchAs<bad_parent>(), catchAs<missing_required_metadata>()}) {
        EXPECT_TRUE(c.invalidArgument);
        EXPECT_TRUE(c.logicError);
    }
    Caught incomplete = catchAs<incomplete_mastermodule_data>();
    EXPECT_TRUE(incomplete.outOfRange);
    EXPECT_TRUE(incomplete.logicError);
    Caught dependency = catchAs<dependency_error>();
    EXPECT_FALSE(dependency.invalidArgument);
    EXPECT_FALSE(dependency.outOfRange);
    EXPECT_TRUE(dependency.logicError);
    // The exception flag rules out a logic error, but a std::runtime_error would land there too;
    // the lambda below tells those apart.
    for (Caught c : {catchAs<not_present>(), catchAs<readOnlyException>(), catchAs<writeOnlyException>(),
                     catchAs<debugger_unavailable>()}) {
        EXPECT_TRUE(c.exception);
        EXPECT_FALSE(c.logicError);
    }
    // Returns true for a std::exception that is neither a logic nor a runtime error. The last
    // return covers a thrower that throws nothing.
    auto onlyException = [](auto thrower) {
        try {
            thrower();
        } catch (const std::logic_error&) {
            return false;
        } catch (const std::runtime_error&) {
            return false;
        } catch (const std::exception&) {
            return true;
        }
        return false;
    };
    EXPECT_TRUE(onlyException([] { throw BadMagicException(1, 2); }));
    EXPECT_TRUE(onlyException([] { throw DependencyException(1, "a", "b"); }));
    EXPECT_TRUE(onlyException([] { throw TIDMismatchException(1, 2, 3); }));
    EXPECT_TRUE(onlyException([] { throw VersionException(1, {}); }));
    EXPECT_TRUE(onlyException([] { throw CommunicationException(1); }));
}

}  // namespace

}  // namespace exceptions_test
