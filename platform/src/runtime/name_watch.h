// NameWatches: the name watches that a process asks for over one connection to the service
// manager, and the watch channel that brings their events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "protocol/service_manager_protocol.h"
#include "velorin/service_manager.h"
#include "velorin/status.h"
#include "velorin/string16.h"
#include "velorin/unique_fd.h"

namespace velorin::runtime {

// The requests that the watches make, over the connection to the service manager that they
// belong to. `generation` tells which connection carried a request: the proxy makes a new one
// when its connection ends.
struct NameWatchRequests {
    std::function<status_t(UniqueFd* channel, uint64_t* generation)> openChannel;
    std::function<status_t(const String16& name, uint32_t tag, uint64_t* generation)> watch;
    std::function<void(uint32_t tag)> cancel;
};

// Each watch is one of the service manager's, under a tag that no other watch of this object has
// had, on the one watch channel of the connection; the service loop reads the channel and tells
// each event to the observer of its tag, on the loop's thread. The channel ends with its
// connection (the service manager ended or restarted) or when the service manager drops it (its
// events went unread): every watch on it is lost then, and its observer told so (kWatchLost). The
// next watch opens a new channel. Events of a tag that is no longer watched are dropped.
class NameWatches : public std::enable_shared_from_this<NameWatches> {
  public:
    explicit NameWatches(NameWatchRequests requests) : requests_(std::move(requests)) {}

    // As ServiceManager::watchName and cancelNameWatch.
    status_t watch(const String16& name, const sp<NameObserver>& observer);
    status_t cancel(const String16& name, const sp<NameObserver>& observer);
    // Ends every watch, telling no one: what asks for them is going.
    void close();

  private:
    struct Channel;
    using ChannelPtr = std::shared_ptr<Channel>;
    struct Watch {
        String16 name;
        sp<NameObserver> observer;
        ChannelPtr channel;
    };

    // The channel open now, opened first when there is none.
    status_t currentChannel(ChannelPtr* channel);
    void onReadable(const ChannelPtr& channel);
    void deliver(const ChannelPtr& channel, const protocol::WatchEvent& event);
    // The channel has ended: its watches are lost, and their observers told.
    void lose(const ChannelPtr& channel);

    const NameWatchRequests requests_;
    // Held across a watch's requests, so that watches share the channel in turn.
    std::mutex requestMutex_;
    std::mutex mutex_;  // the rest
    ChannelPtr channel_;
    std::map<uint32_t, Watch> watches_;  // by tag
    uint32_t lastTag_ = 0;
};

}  // namespace velorin::runtime
