// The loop's watches: of a connection's end (death notices) and of a descriptor's input.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "parcel/parcel_transport.h"
#include "runtime/served_connection.h"
#include "runtime/service_loop.h"
#include "transport/frame_io.h"
#include "velorin/binder.h"
#include "velorin/parcel.h"
#include "velorin/text_output.h"

namespace velorin::runtime {

uint64_t ServiceLoop::watchEnd(const std::shared_ptr<CallChannel>& connection,
                               std::function<void()> onEnd) {
    const uint64_t key = ++lastWatchKey_;
    // Keyed by address: a connection that goes takes its watches with it (stopWatching, posted
    // before any that a later connection at the same address could post).
    loop_.post([this, key, weak = std::weak_ptr<CallChannel>(connection),
                onEnd = std::move(onEnd)]() mutable {
        const std::shared_ptr<CallChannel> watched = weak.lock();
        if (!watched) {
            return;  // gone with its references, which closed their watches
        }
        auto [entry, fresh] = endWatches_.try_emplace(watched.get());
        if (fresh) {
            entry->second.connection = watched;
            entry->second.duplicate =
                base::ProcessFd(UniqueFd(::fcntl(watched->fd(), F_DUPFD_CLOEXEC, 0)));
            const CallChannel* address = watched.get();
            // Level-triggered: only the end, never the data that the object's callers read.
            if (!entry->second.duplicate || loop_.add(entry->second.duplicate.get(), EPOLLRDHUP,
                                                      [this, address](uint32_t /*events*/) {
                                                          connectionEnded(address);
                                                      }) != kOk) {
                endWatches_.erase(entry);
                onEnd();  // no watch to be had: told at once rather than never
                return;
            }
        }
        entry->second.watchers.emplace(key, std::move(onEnd));
        watchedConnections_.emplace(key, watched.get());
    });
    return key;
}

void ServiceLoop::stopWatching(uint64_t key) {
    loop_.post([this, key] {
        if (const auto input = inputWatches_.find(key); input != inputWatches_.end()) {
            loop_.remove(input->second.get());
            inputWatches_.erase(input);
            return;
        }
        const auto watched = watchedConnections_.find(key);
        if (watched == watchedConnections_.end()) {
            return;
        }
        const auto entry = endWatches_.find(watched->second);
        watchedConnections_.erase(watched);
        if (entry == endWatches_.end()) {
            return;
        }
        entry->second.watchers.erase(key);
        if (entry->second.watchers.empty()) {
            loop_.remove(entry->second.duplicate.get());
            endWatches_.erase(entry);
        }
    });
}

void ServiceLoop::connectionEnded(const CallChannel* connection) {
    const auto entry = endWatches_.find(connection);
    if (entry == endWatches_.end()) {
        return;
    }
    loop_.remove(entry->second.duplicate.get());
    std::unordered_map<uint64_t, std::function<void()>> watchers;
    watchers.swap(entry->second.watchers);
    endWatches_.erase(entry);
    for (auto& [key, onEnd] : watchers) {
        watchedConnections_.erase(key);
        onEnd();
    }
}

uint64_t ServiceLoop::watchInput(UniqueFd fd, std::function<void()> onReadable) {
    const uint64_t key = ++lastWatchKey_;
    loop_.post([this, key, owned = std::make_shared<base::ProcessFd>(std::move(fd)),
                onReadable = std::move(onReadable)] {
        const int watched = owned->get();
        if (loop_.add(watched, EPOLLIN | EPOLLRDHUP,
                      [onReadable](uint32_t /*events*/) { onReadable(); }) != kOk) {
            ::shutdown(watched, SHUT_RDWR);
            onReadable();
            return;
        }
        inputWatches_.emplace(key, std::move(*owned));
    });
    return key;
}

}  // namespace velorin::runtime
