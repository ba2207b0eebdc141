/*
 * Turns the daemon's live state into the reply of a statistics call. The method code picks one
 * writer, which reads through the view and appends to the reply parcel; only the listing of names
 * also reads call data. Lists go out as a count and then one record each, so a writer gathers what
 * the viewer may see before it writes anything. A failed write is carried along as the status: the
 * writes after it are skipped and the caller gets that first failure.
 */
#include "statistics_reply.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace velorin::servicemanager {

namespace {

// A page of names stops once it holds about this many bytes, as a listing's page does.
constexpr size_t kNamesPageBytes = protocol::kListPageBytes;
// Bytes of a NameEntry beside its name: its size word, uid, pid and two 64-bit counts.
constexpr size_t kNameEntryBytes = 4 + 4 + 4 + 8 + 8;

// Writes one record: its items in a sized item.
template <typename Items>
status_t writeRecord(Parcel* reply, Items items) {
    // The position from beginSizedItem has to reach endSizedItem. When an item fails the record is
    // never ended, so a reply whose status is not kOk holds an unfinished record.
    size_t start = 0;
    status_t status = reply->beginSizedItem(&start);
    if (status == kOk) {
        status = items();
    }
    return status == kOk ? reply->endSizedItem(start) : status;
}

// Root's view lists the users the accounts know, which may be none. Another viewer always gets
// exactly one record, its own, with zeros where it holds nothing.
status_t writeAccounts(const StatisticsView& view, Parcel* reply) {
    std::vector<uid_t> users;
    if (view.seesAll) {
        view.accounts.forEachUser([&](uid_t uid) { users.push_back(uid); });
        // The order of the reply is by uid, whatever order the accounts are visited in.
        std::sort(users.begin(), users.end());
    } else {
        users.push_back(view.viewer.uid);
    }
    status_t status = reply->writeInt32(static_cast<int32_t>(users.size()));
    for (const uid_t uid : users) {
        status = status != kOk ? status : writeRecord(reply, [&] {
            status_t written = reply->writeUint32(uid);
            // The count of kinds comes before their records, and each record carries its rule's
            // name, so a reader needs no table of the kinds.
            written =
                written != kOk ? written : reply->writeInt32(static_cast<int32_t>(kHoldingKinds));
            for (size_t kind = 0; kind < kHoldingKinds && written == kOk; ++kind) {
                const auto holding = static_cast<Holding>(kind);
                const UserAccounts::Rule& rule = view.accounts.rule(holding);
                written = writeRecord(reply, [&] {
                    status_t item = reply->writeString16(String16(rule.name));
                    item =
                        item != kOk ? item : reply->writeUint64(view.accounts.held(uid, holding));
                    return item != kOk ? item : reply->writeUint64(rule.perUser);
                });
            }
            return written;
        });
    }
    return status;
}

// Collects one page in registry order, then writes it with a flag that tells whether more follows.
// With no argument left in the data, or a null one, `after` stays empty and the listing has no
// name to go on from.
status_t writeNames(const StatisticsView& view, const Parcel& data, Parcel* reply) {
    std::optional<String16> after;
    if (data.dataAvailable() > 0) {
        if (const status_t status = data.readNullableString16(&after); status != kOk) {
            return status;
        }
    }
    // The registration is pointed to, not copied: the registry must not change between the visit
    // and the last record written.
    struct Entry {
        String16 name;
        const Registration* registration;
        uint64_t lookups;
    };
    std::vector<Entry> page;
    size_t bytes = 0;
    bool more = false;
    view.registry.visitFrom(
        after, [&](const String16& name, const Registration& registration, uint64_t lookups) {
            // This test comes before the page's size test, so a hidden name neither takes room nor
            // sets `more`.
            if (!view.seesAll &&
                !view.policy.mayLookUp(view.viewer, name.view(), registration.owner.uid)) {
                return true;  // what a lookup would not show
            }
            // The size is tested before a name is added, so a page may overshoot by one entry but
            // is never empty while a visible name remains. If the limit were 100 and each entry 40
            // bytes, three would be taken (0, 40 and 80 are below 100), and a fourth visible name
            // would find 120, set `more` and end the visit.
            if (bytes >= kNamesPageBytes) {
                more = true;
                return false;
            }
            bytes += protocol::listedNameBytes(name) + kNameEntryBytes;
            page.push_back(Entry{name, &registration, lookups});
            return true;
        });
    status_t status = reply->writeInt32(static_cast<int32_t>(page.size()));
    for (const Entry& entry : page) {
        // The cast drops the fraction: 1999 microseconds become 1 millisecond.
        const auto registered = std::chrono::duration_cast<std::chrono::milliseconds>(
            entry.registration->registered.time_since_epoch());
        status = status != kOk ? status : writeRecord(reply, [&] {
            status_t item = reply->writeString16(entry.name);
            item = item != kOk ? item : reply->writeUint32(entry.registration->owner.uid);
            item = item != kOk ? item : reply->writeInt32(entry.registration->registrant.pid);
            item =
                item != kOk ? item : reply->writeUint64(static_cast<uint64_t>(registered.count()));
            return item != kOk ? item : reply->writeUint64(entry.lookups);
        });
    }
    return status != kOk ? status : reply->writeBool(more);
}

// One name that the viewer may look up is enough to show the service's whole record. The policy is
// asked with the declared user as owner, since the service may not run and so have no registration
// to take an owner from. A declaration without names is known to no one here.
bool mayKnow(const StatisticsView& view, const ServiceDeclaration& declaration) {
    for (const String16& name : declaration.names) {
        if (view.policy.mayLookUp(view.viewer, name.view(), declaration.user.uid)) {
            return true;
        }
    }
    return false;
}

// The views are copied because their number must be written first. Each still points to its
// declaration, so the declarations must not be replaced before the records are written.
status_t writeDeclared(const StatisticsView& view, Parcel* reply) {
    std::vector<DeclaredServiceView> shown;
    view.starts.forEach([&](const DeclaredServiceView& service) {
        if (view.seesAll || mayKnow(view, *service.declaration)) {
            shown.push_back(service);
        }
    });
    status_t status = reply->writeInt32(static_cast<int32_t>(shown.size()));
    for (const DeclaredServiceView& service : shown) {
        status = status != kOk ? status : writeRecord(reply, [&] {
            const ServiceDeclaration& declaration = *service.declaration;
            status_t item = reply->writeString16(String16(declaration.file));
            item = item != kOk ? item
                               : reply->writeInt32(static_cast<int32_t>(declaration.names.size()));
            for (const String16& name : declaration.names) {
                item = item != kOk ? item : reply->writeString16(name);
            }
            item = item != kOk ? item
                               : reply->writeString16(String16(serviceStateName(service.state)));
            item = item != kOk ? item : reply->writeInt32(service.pid);
            item = item != kOk ? item : reply->writeString16(String16(service.lastFailure));
            item = item != kOk ? item : reply->writeUint32(static_cast<uint32_t>(service.waiting));
            return item != kOk ? item : reply->writeUint64(service.starts);
        });
    }
    return status;
}

// The daemon's own descriptors, memory and descriptor limit, from /proc and getrlimit.
status_t writeDaemon(Parcel* reply) {
    // Stays 0 when the directory cannot be opened. With 12 descriptors open the loop counts 13, as
    // the open directory has one too, and the subtraction gives 12; names that begin with a dot
    // are not descriptors.
    uint64_t descriptors = 0;
    if (const std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir("/proc/self/fd"), ::closedir);
        fds) {
        while (const dirent* entry = ::readdir(fds.get())) {
            descriptors += entry->d_name[0] != '.';
        }
        descriptors -= descriptors > 0;  // the one that reads them
    }
    // Zeroed first, so that a failed getrlimit reports 0 and not stray memory.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    uint64_t residentKiB = 0;
    // The "e" sets close-on-exec, so a process launched meanwhile does not inherit the descriptor.
    if (FILE* statm = std::fopen("/proc/self/statm", "re")) {
        unsigned long long size = 0;
        unsigned long long resident = 0;
        if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2) {
            // The second field counts pages: 2560 pages of 4096 bytes give 10240 KiB. Multiplying
            // before dividing keeps the result exact for page sizes that are not a multiple of
            // 1024.
            residentKiB = resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
        }
        std::fclose(statm);
    }
    return writeRecord(reply, [&] {
        status_t item = reply->writeUint64(descriptors);
        item = item != kOk ? item : reply->writeUint64(limit.rlim_cur);
        return item != kOk ? item : reply->writeUint64(residentKiB);
    });
}

}  // namespace

// A code outside the enumeration may be cast, because the enum has a fixed underlying type; it
// matches no case and falls out of the switch to kUnknownTransaction.
status_t answerStatistics(const StatisticsView& view, uint32_t code, const Parcel& data,
                          Parcel* reply) {
    switch (static_cast<StatisticsMethod>(code)) {
        case StatisticsMethod::kAccounts:
            return writeAccounts(view, reply);
        case StatisticsMethod::kNames:
            return writeNames(view, data, reply);
        case StatisticsMethod::kDeclared:
            return writeDeclared(view, reply);
        case StatisticsMethod::kDaemon:
            return writeDaemon(reply);
    }
    return kUnknownTransaction;
}

}  // namespace velorin::servicemanager
