// The link facade: opens a transport, stacks the packet layer and the
// transaction layer on it, and guards every operation by the link's state.
// The device listing lives in its own file.
#include "vorn.h"

#include "transport_factory.h"
#include "vorn_build_config.h"
#include "vorn_impl.h"

#include <cerrno>
#include <stdexcept>

namespace {

constexpr std::chrono::milliseconds initial_timeout{100};

void require_connected(const Vorn::impl& p) {
    if (!p.connected.load(std::memory_order_acquire)) throw mme_defs::device_disconnected();
}

// The packet layer's error sink for one link. It finds the link's current
// owner through the shared link record, since the link may have moved to
// another `Vorn` object since it was opened.
errorCallback make_error_sink(std::shared_ptr<vorn_link> link) {
    return [link](const std::error_code& ec, std::vector<std::vector<uint32_t>> packets) {
        if (ec == link->disconnectCode) {
            ::disconnectCallback report;
            mme* transactions;
            {
                std::lock_guard<std::mutex> lock(link->mutex);
                Vorn::impl* owner = link->owner;
                if (owner && owner->connected.exchange(false)) report = owner->disconnectCallback;
                transactions = link->transactions;
            }
            // Nothing can answer any more: end every waiter now instead of
            // leaving it to its time-out (or for ever, with time-out 0). The
            // layer lives until close, which joins this thread first.
            if (transactions) transactions->dropPending();
            if (report) invoke_noexcept(report);
            return;
        }
        ::errorCallback report;
        {
            std::lock_guard<std::mutex> lock(link->mutex);
            if (link->owner) report = link->owner->errorCallback;
        }
        if (report) invoke_noexcept(report, ec, std::move(packets));
    };
}

void retire_stream(vorn_link& link, pte& packets, uint8_t channel) {
    std::shared_ptr<callback_guard> old;
    {
        std::lock_guard<std::mutex> lock(link.streamsMutex);
        packets.set_channel_handler(channel, {});
        auto it = link.streams.find(channel);
        if (it != link.streams.end()) {
            old = std::move(it->second);
            link.streams.erase(it);
        }
    }
    if (old) old->retire();
}

// The close sequence: stop the transport (no packet, error or sent
// completion arrives afterwards), then the transaction layer (timer threads
// joined, pending requests dropped), then the packet layer.
void release_link(Vorn::impl& p) {
    if (p.packets) p.packets->close();
    if (p.link) {
        std::lock_guard<std::mutex> lock(p.link->mutex);
        p.link->transactions = nullptr;
    }
    p.transactions.reset();
    p.packets.reset();
    p.link.reset();
}

// Takes `from`'s link into `to` (which holds none), with the connected state;
// `from` is left closed. Done under the link's mutex so that a sink running
// on the reader thread sees either the old owner or the new one, whole.
void take_link(Vorn::impl& to, Vorn::impl& from, bool takeErrorCallback) {
    std::shared_ptr<vorn_link> link = from.link;
    std::unique_lock<std::mutex> lock;
    if (link) lock = std::unique_lock<std::mutex>(link->mutex);
    to.packets = std::move(from.packets);
    to.transactions = std::move(from.transactions);
    to.link = std::move(from.link);
    to.devices = std::move(from.devices);
    from.devices.clear();
    if (takeErrorCallback) {
        to.errorCallback = std::move(from.errorCallback);
        from.errorCallback = nullptr;
    }
    to.connected.store(from.connected.exchange(false));
    if (link) link->owner = &to;
}

}  // namespace

Vorn::Vorn(errorCallback onError, disconnectCallback onDisconnect) : pimpl(std::make_unique<impl>()) {
    pimpl->errorCallback = std::move(onError);
    pimpl->disconnectCallback = std::move(onDisconnect);
}

Vorn::~Vorn() {
    if (pimpl) close();
}

Vorn::Vorn(Vorn&& other) noexcept : pimpl(std::make_unique<impl>()) {
    pimpl->errorCallback = other.pimpl->errorCallback;
    pimpl->disconnectCallback = other.pimpl->disconnectCallback;
    take_link(*pimpl, *other.pimpl, false);
}

Vorn& Vorn::operator=(Vorn&& other) noexcept {
    if (this == &other) return *this;
    // The whole close sequence first: the transport of this object's link
    // must stop before its layers go, or an answer could reach freed engines.
    close();
    take_link(*pimpl, *other.pimpl, true);
    return *this;
}

std::error_code Vorn::open(const DeviceDescription& device, const DeviceDescription& options, uint8_t readChannel,
                           uint8_t writeChannel) {
    impl& p = *pimpl;
    if (p.connected.load()) return std::make_error_code(std::errc::already_connected);

    const std::string& className = device.at("class");
    const char* portKey = nullptr;
    if (className == IFSerialName)
        portKey = "name";
    else if (className == IFd3xxName || className == IFlibftdiName)
        portKey = "serialNumber";

    std::unique_ptr<asyncio_interface> transport = make_hooked_transport(device);
    if (!transport && portKey) transport = make_transport(className);
    if (!transport) return make_error_code(vornError::no_such_device);
    std::string port;
    if (portKey) {
        port = device.at(portKey);  // throws with the new transport released, state unchanged
    } else {
        auto it = device.find("name");
        if (it != device.end()) port = it->second;
    }

    // A link left from before (failed open, device lost) goes first, with
    // its transport stopped.
    release_link(p);

    auto link = std::make_shared<vorn_link>();
    link->owner = &p;
    link->disconnectCode = transport->disconnect_code();
    p.packets = std::make_unique<pte>(std::move(transport), packetHandler{}, make_error_sink(link),
                                      pte::handler_table{}, pte::segmentation_table{});
    p.link = link;

    // The transaction layer is in place, and the link counts as connected,
    // before the transport starts reading: a device lost right away then
    // meets a complete link, which reports the loss and drops its requests.
    auto transactions = std::make_unique<mme>(*p.packets, readChannel, writeChannel, readCallback{}, writeCallback{},
                                              initial_timeout, initial_timeout);
    {
        std::lock_guard<std::mutex> lock(link->mutex);
        link->transactions = transactions.get();
    }
    p.transactions = std::move(transactions);
    p.connected.store(true);

    std::error_code ec = p.packets->open(port, options);
    if (ec) {
        // Failed open: the packet layer stays (not open), without a
        // transaction layer; the next open or close releases it.
        p.connected.store(false);
        {
            std::lock_guard<std::mutex> lock(link->mutex);
            link->transactions = nullptr;
        }
        p.transactions.reset();
        p.packets->set_channel_handler(readChannel, {});
        p.packets->set_channel_handler(writeChannel, {});
        p.packets->set_segmentation(readChannel, {});
        return ec;
    }
    return {};
}

void Vorn::close() {
    pimpl->connected.store(false);
    release_link(*pimpl);
}

bool Vorn::isConnected() const { return pimpl->connected.load(); }

std::chrono::milliseconds Vorn::getTimeout() const {
    require_connected(*pimpl);
    return pimpl->transactions->getTimeout();
}

void Vorn::setTimeout(std::chrono::milliseconds timeout) {
    require_connected(*pimpl);
    pimpl->transactions->setTimeout(timeout);
}

uint32_t Vorn::asyncRead(uint32_t address, uint32_t count, mme_common::BurstType burst, readCallback handler,
                         sentCallback sent) {
    require_connected(*pimpl);
    return pimpl->transactions->asyncRead(address, count, burst, std::move(handler), std::move(sent));
}

uint32_t Vorn::asyncRead(uint32_t address, uint32_t count, mme_common::BurstType burst, sentCallback sent) {
    require_connected(*pimpl);
    return pimpl->transactions->asyncRead(address, count, burst, std::move(sent));
}

Vorn::ReadFuture Vorn::read(uint32_t address, uint32_t count, mme_common::BurstType burst, sentCallback sent) {
    require_connected(*pimpl);
    return ReadFuture(pimpl->transactions->read(address, count, burst, std::move(sent)));
}

uint32_t Vorn::asyncWrite(uint32_t address, std::shared_ptr<const std::vector<uint32_t>> data,
                          mme_common::BurstType burst, writeCallback handler, sentCallback sent) {
    require_connected(*pimpl);
    return pimpl->transactions->asyncWrite(address, std::move(data), burst, std::move(handler), std::move(sent));
}

uint32_t Vorn::asyncWrite(uint32_t address, std::shared_ptr<const std::vector<uint32_t>> data,
                          mme_common::BurstType burst, sentCallback sent) {
    require_connected(*pimpl);
    return pimpl->transactions->asyncWrite(address, std::move(data), burst, std::move(sent));
}

Vorn::WriteFuture Vorn::write(uint32_t address, std::shared_ptr<const std::vector<uint32_t>> data,
                              mme_common::BurstType burst, sentCallback sent) {
    require_connected(*pimpl);
    return WriteFuture(pimpl->transactions->write(address, std::move(data), burst, std::move(sent)));
}

std::error_code Vorn::setRangeCallback(uint32_t first, uint32_t last, readCallback read, writeCallback write) {
    require_connected(*pimpl);
    // Swapped bounds are a bad argument, not a conflict with another range.
    if (last < first) return std::make_error_code(std::errc::invalid_argument);
    if (!pimpl->transactions->setRangeCallback(first, last, std::move(read), std::move(write)))
        return make_error_code(vornError::address_already_registered);
    return make_error_code(vornError::no_error);
}

std::error_code Vorn::deleteRangeCallback(uint32_t first) {
    require_connected(*pimpl);
    if (!pimpl->transactions->deleteRangeCallback(first)) return make_error_code(vornError::address_not_in_callback_map);
    return make_error_code(vornError::no_error);
}

void Vorn::setStreamCallback(uint8_t channel, streamCallback callback) {
    setStreamCallback(channel, std::move(callback), StreamDelivery::perPacket);
}

void Vorn::setStreamCallback(uint8_t channel, streamCallback callback, StreamDelivery delivery) {
    require_connected(*pimpl);
    impl& p = *pimpl;
    if (!callback) {
        // Nothing to call: the channel's handler goes, as deleteStreamCallback does.
        retire_stream(*p.link, *p.packets, channel);
        return;
    }
    // The packet layer calls the callback itself, inside the guard that
    // lets removal wait for a running call.
    auto guard = std::make_shared<callback_guard>();
    auto sink = std::make_shared<stream_sink>();
    sink->guard = guard;
    sink->callback = std::move(callback);
    sink->join = delivery == StreamDelivery::joined;
    sink->pool = p.pool;
    std::shared_ptr<callback_guard> old;
    {
        std::lock_guard<std::mutex> lock(p.link->streamsMutex);
        p.packets->set_stream_sink(channel, std::move(sink));
        old = std::exchange(p.link->streams[channel], std::move(guard));
    }
    if (old) old->retire();
}

void Vorn::recycleStreamBuffer(std::vector<uint32_t> buffer) {
    if (pimpl) pimpl->pool->give(std::move(buffer));
}

void Vorn::deleteStreamCallback(uint8_t channel) {
    require_connected(*pimpl);
    retire_stream(*pimpl->link, *pimpl->packets, channel);
}

bool Vorn::sendPacket(uint8_t channel, std::vector<std::shared_ptr<const std::vector<uint32_t>>> segments,
                      sentCallback sent) {
    require_connected(*pimpl);
    return pimpl->packets->send_packet(channel, std::move(segments), std::move(sent));
}

std::string Vorn::version() { return VORN_VERSION_TEXT; }

std::string Vorn::buildInfo() {
    return std::string("Version v") + VORN_VERSION_TEXT + " built by " + VORN_BUILD_HOST + " at " +
           VORN_BUILD_TIME_UTC + " UTC";
}
