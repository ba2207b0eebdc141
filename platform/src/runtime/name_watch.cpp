#include "runtime/name_watch.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "runtime/service_loop.h"
#include "transport/frame_io.h"

namespace velorin::runtime {
namespace {

NameEvent eventOf(protocol::NameChange change) {
    switch (change) {
        case protocol::NameChange::kRegistered:
            return NameEvent::kRegistered;
        case protocol::NameChange::kReplaced:
            return NameEvent::kReplaced;
        case protocol::NameChange::kEnded:
            return NameEvent::kEnded;
    }
    return NameEvent::kWatchLost;  // read() lets no other value through
}

}  // namespace

struct NameWatches::Channel {
    int fd = -1;                    // the loop's, read on the loop's thread alone
    uint64_t generation = 0;        // the connection it belongs to
    std::atomic<uint64_t> key{0};   // the loop's watch of it, once known
    transport::FrameReader reader;  // on the loop's thread
    bool ended = false;             // under NameWatches::mutex_
};

status_t NameWatches::watch(const String16& name, const sp<NameObserver>& observer) {
    if (!observer) {
        return kBadValue;
    }
    std::lock_guard requests(requestMutex_);
    {
        std::lock_guard lock(mutex_);
        for (const auto& [tag, watch] : watches_) {
            if (watch.name == name && watch.observer == observer) {
                return kInvalidOperation;
            }
        }
    }
    for (bool retried = false;; retried = true) {
        ChannelPtr channel;
        if (const status_t status = currentChannel(&channel); status != kOk) {
            return status;
        }
        uint32_t tag = 0;
        {
            // Known before the request goes: its first event may come before the reply.
            std::lock_guard lock(mutex_);
            tag = ++lastTag_ == 0 ? ++lastTag_ : lastTag_;
            watches_.emplace(tag, Watch{name, observer, channel});
        }
        uint64_t generation = 0;
        const status_t status = requests_.watch(name, tag, &generation);
        if (status == kOk && generation == channel->generation) {
            ServiceLoop::instance().ensureServing();
            return kOk;
        }
        {
            std::lock_guard lock(mutex_);
            watches_.erase(tag);
        }
        if (status == kOk) {
            requests_.cancel(tag);  // it went to a connection whose channel is not this one
        } else if (status != kInvalidOperation) {
            return status;
        }
        // The proxy has a new connection since the channel was opened, and the channel ends with
        // the old one: its watches are lost, and this one goes to a new channel.
        {
            std::lock_guard lock(mutex_);
            if (channel_ == channel) {
                channel_.reset();
            }
        }
        ServiceLoop::instance().post([self = shared_from_this(), channel] { self->lose(channel); });
        if (retried) {
            return kDeadObject;
        }
    }
}

status_t NameWatches::currentChannel(ChannelPtr* channel) {
    {
        std::lock_guard lock(mutex_);
        if (channel_ && !channel_->ended) {
            *channel = channel_;
            return kOk;
        }
    }
    UniqueFd fd;
    auto fresh = std::make_shared<Channel>();
    if (const status_t status = requests_.openChannel(&fd, &fresh->generation); status != kOk) {
        return status;
    }
    fresh->fd = fd.get();
    // A watch event and nothing else: anything larger, or a descriptor, ends the channel.
    fresh->reader.limitFrameBytes(protocol::kWatchEventFrameBytes);
    fresh->reader.limitQueuedDescriptors(0);
    {
        std::lock_guard lock(mutex_);
        channel_ = fresh;
    }
    const uint64_t key =
        ServiceLoop::instance().watchInput(std::move(fd), [weak = weak_from_this(), fresh] {
            if (const std::shared_ptr<NameWatches> self = weak.lock()) {
                self->onReadable(fresh);
            } else if (const uint64_t watched = fresh->key; watched != 0) {
                ServiceLoop::instance().stopWatching(watched);
            }
        });
    fresh->key = key;
    bool endedAlready = false;
    {
        std::lock_guard lock(mutex_);
        endedAlready = fresh->ended;  // lost before its key was known
    }
    if (endedAlready) {
        ServiceLoop::instance().stopWatching(key);
    }
    ServiceLoop::instance().ensureServing();
    *channel = fresh;
    return kOk;
}

status_t NameWatches::cancel(const String16& name, const sp<NameObserver>& observer) {
    uint32_t tag = 0;
    bool open = false;
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find_if(watches_.begin(), watches_.end(), [&](const auto& entry) {
            return entry.second.name == name && entry.second.observer == observer;
        });
        if (found == watches_.end()) {
            return kNameNotFound;
        }
        tag = found->first;
        open = !found->second.channel->ended && found->second.channel == channel_;
        watches_.erase(found);
    }
    // The service manager stops sending its events; those on their way find no watch here.
    if (open) {
        requests_.cancel(tag);
    }
    return kOk;
}

void NameWatches::close() {
    ChannelPtr channel;
    {
        std::lock_guard lock(mutex_);
        watches_.clear();
        channel = std::exchange(channel_, nullptr);
        if (channel) {
            channel->ended = true;
        }
    }
    if (channel && channel->key != 0) {
        ServiceLoop::instance().stopWatching(channel->key);
    }
}

void NameWatches::onReadable(const ChannelPtr& channel) {
    {
        std::lock_guard lock(mutex_);
        if (channel->ended) {
            return;  // its watch is on its way out of the loop
        }
    }
    const status_t filled = channel->reader.fill(channel->fd, MSG_DONTWAIT);
    bool ended = filled != kOk && filled != kWouldBlock;
    for (;;) {
        transport::Frame frame;
        const status_t status = channel->reader.next(&frame);
        if (status == kWouldBlock) {
            break;
        }
        protocol::WatchEvent event;
        if (status != kOk || protocol::read(frame, &event) != kOk) {
            ended = true;  // not the service manager's word: nothing more of it can be trusted
            break;
        }
        deliver(channel, event);
    }
    if (ended) {
        lose(channel);
    }
}

void NameWatches::deliver(const ChannelPtr& channel, const protocol::WatchEvent& event) {
    String16 name;
    sp<NameObserver> observer;
    {
        std::lock_guard lock(mutex_);
        const auto found = watches_.find(event.tag);
        if (found == watches_.end() || found->second.channel != channel) {
            return;  // cancelled
        }
        name = found->second.name;
        observer = found->second.observer;
    }
    observer->onNameEvent(name, eventOf(event.change));
}

void NameWatches::lose(const ChannelPtr& channel) {
    std::vector<Watch> lost;
    uint64_t key = 0;
    {
        std::lock_guard lock(mutex_);
        if (channel->ended) {
            return;
        }
        channel->ended = true;
        key = channel->key;
        if (channel_ == channel) {
            channel_.reset();
        }
        for (auto watch = watches_.begin(); watch != watches_.end();) {
            if (watch->second.channel == channel) {
                lost.push_back(std::move(watch->second));
                watch = watches_.erase(watch);
            } else {
                ++watch;
            }
        }
    }
    if (key != 0) {
        ServiceLoop::instance().stopWatching(key);
    }
    for (const Watch& watch : lost) {
        watch.observer->onNameEvent(watch.name, NameEvent::kWatchLost);
    }
}

}  // namespace velorin::runtime
