#pragma once
// The time-outs of the tests: how long a test waits for something that must
// happen (the board answers, a callback runs, a thread ends, a stream is
// through). Every such wait uses `qel_test::answerTimeout`, never the
// library's 100 ms default nor a time-out picked per test.
//
// The suite runs on loaded machines (two cores, sanitizers, every test in
// parallel): what takes a millisecond when the machine is idle may take
// seconds there. The time-out costs nothing when the test passes, so it is
// generous; it only bounds a test that has failed (a hang, a lost answer).
//
//   vorn.setTimeout(qel_test::answerTimeout);
//   ASSERT_EQ(f.wait_for(qel_test::answerTimeout), std::future_status::ready);
//
// Waits whose expiry is the point of the test (a board that never answers,
// the library's own time-out) do not use it: they set their time-out through
// a test hook or a board that stays silent, never through a busy machine.
//
// The Python tests read the same value: the test extension `qeltestboard`
// exports it as ANSWER_TIMEOUT (seconds), and their conftest.py hands it on.
//
// Header only, on the include path of every C++ test (qel_add_tests).

#include <chrono>

namespace qel_test {

/// How long a test waits for something that must happen.
inline constexpr std::chrono::seconds answerTimeout{30};

}  // namespace qel_test
