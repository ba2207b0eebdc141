// The service manager's proxy in this process, against a scripted service manager.
#include "runtime/service_manager_proxy.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "protocol/service_manager_protocol.h"
#include "service_manager_script.h"
#include "velorin/ipc.h"
#include "velorin/text.h"

namespace velorin::runtime::testing {
namespace {

using Step = ServiceManagerScript::Step;

// A page of a listing: the names and whether more follow.
Step page(std::initializer_list<const char*> names, bool more) {
    Parcel reply;
    // The count, the names and the flag go in this order; the broken replies below are made by
    // breaking it.
    reply.writeInt32(static_cast<int32_t>(names.size()));
    for (const char* name : names) {
        reply.writeString16(String16(name));
    }
    reply.writeInt32(more ? 1 : 0);
    return {frameBytes(reply)};
}

std::vector<Step> repeated(const Step& step, size_t times) {
    // Each step is a copy with the same bytes, so the script answers alike however the request
    // differs.
    return std::vector<Step>(times, step);
}

// Each part is itself a list of steps, so at the calls below a part written out by hand has braces
// of its own around its pages.
std::vector<Step> concat(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (const std::vector<Step>& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The bytes of the listing request that asks for the names after `after` (from the start when
// there is none).
std::vector<uint8_t> listRequest(const char* after) {
    protocol::ListRequest request;
    // Without `after` the field stays as constructed, which is how a request from the start
    // differs from one that continues.
    if (after != nullptr) {
        request.after = String16(after);
    }
    Parcel data;
    // EXPECT, since ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(protocol::write(request, &data), kOk);
    // The bytes are copied out here, before `data` is destroyed.
    return {data.data().begin(), data.data().end()};
}

std::vector<std::string> namesOf(const Vector<String16>& names) {
    std::vector<std::string> result;
    for (const String16& name : names) {
        // The characters are copied into the result while the temporary String8 still lives.
        result.emplace_back(String8(name).view());
    }
    return result;
}

// A script long enough that a proxy that never stops would run it out (and then meet a service
// manager that has ended) rather than loop for ever: the test fails instead of hanging.
constexpr size_t kEndlessScript = 100;

TEST(ServiceManagerProxyTest, AListingEndsWhateverPagesTheServiceManagerSends) {
    // Counts three names but holds one, and has no flag after it.
    Parcel truncatedPage;
    truncatedPage.writeInt32(3);
    truncatedPage.writeString16(String16("a"));
    const std::vector<uint8_t> whole = page({"a", "b"}, true).bytes;
    // Half of the framed reply, not of its payload alone: a script step sends it and then ends the
    // connection.
    const std::vector<uint8_t> half(whole.begin(),
                                    whole.begin() + static_cast<ptrdiff_t>(whole.size() / 2));
    // Zero names, then the flag for more: there is no last name to continue from, so the expected
    // listing ends with kOk after this page.
    Parcel nameless;
    nameless.writeInt32(0);
    nameless.writeInt32(1);

    struct Case {
        const char* what;
        std::vector<Step> script;
        status_t status;
        // What the proxy returns even when the status is a failure: the names of the pages
        // accepted before it.
        std::vector<std::string> names;
        // The `after` of each request the proxy makes, in order (null: from the start).
        std::vector<const char*> requests;
    };
    // A page must go on after the last name received. After "a", "b" the next request asks from
    // "b"; a page "b", "c" doesn't pass "b", so the whole page is dropped, "c" too, and the
    // listing ends as {"a", "b"} with kProtocolError after two requests. A connection that ends
    // mid-reply is replaced once and the same request repeated: from "b" again in the last case,
    // so the names already held are neither lost nor asked for twice.
    const Case cases[] = {
        {"pages that continue each other",
         {page({"a", "b"}, true), page({"c"}, false)},
         kOk,
         {"a", "b", "c"},
         {nullptr, "b"}},
        {"the same page again and again",
         repeated(page({"a", "b"}, true), kEndlessScript),
         kProtocolError,
         {"a", "b"},
         {nullptr, "b"}},
        {"a page that goes backwards",
         concat({{page({"m", "n"}, true), page({"a", "b"}, true)},
                 repeated(page({"c"}, true), kEndlessScript)}),
         kProtocolError,
         {"m", "n"},
         {nullptr, "n"}},
        {"a page that starts with the last name again",
         concat({{page({"a", "b"}, true)}, repeated(page({"b", "c"}, true), kEndlessScript)}),
         kProtocolError,
         {"a", "b"},
         {nullptr, "b"}},
        {"pages without names that say more follow",
         concat({{page({"a"}, true)}, repeated({frameBytes(nameless)}, kEndlessScript)}),
         kOk,
         {"a"},
         {nullptr, "a"}},
        {"a page that holds fewer names than it counts",
         concat({{{frameBytes(truncatedPage)}}, repeated(page({"b"}, true), kEndlessScript)}),
         kProtocolError,
         {},
         {nullptr}},
        {"a reply that is no reply but a transaction",
         repeated({frameBytes(Parcel(), kOk, transport::FrameKind::kTransaction)}, kEndlessScript),
         kProtocolError,
         {},
         {nullptr}},
        {"a reply that is no page but a found object",
         repeated({frameBytes([] {
                      Parcel found;
                      // A null object is enough: what matters is that the reply starts with an
                      // object where a page has its count.
                      found.writeStrongBinder(nullptr);
                      return found;
                  }())},
                  kEndlessScript),
         kProtocolError,
         {},
         {nullptr}},
        {"a failure",
         repeated({frameBytes(Parcel(), kPermissionDenied)}, kEndlessScript),
         kPermissionDenied,
         {},
         {nullptr}},
        // The proxy connects once more and asks again; this one ends mid-reply too.
        {"an end in the middle of every reply",
         repeated({half, true}, kEndlessScript),
         kDeadObject,
         {},
         {nullptr, nullptr}},
        {"an end in the middle of a reply, then the listing on a new connection",
         {page({"a", "b"}, true), {half, true}, page({"c"}, false)},
         kOk,
         {"a", "b", "c"},
         {nullptr, "b", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceManagerScript script(c.script);
        const sp<ServiceManager> manager = connectServiceManager(script.socketPath().c_str());
        ASSERT_TRUE(manager);
        // A status that no case expects, so a call that leaves it unset fails the check.
        status_t status = kUnknownError;
        // The call stands in a statement of its own, before the one that reads `status`.
        EXPECT_EQ(namesOf(manager->enumerateServices(&status)), c.names);
        EXPECT_EQ(status, c.status) << statusName(status);

        const std::vector<ServiceManagerScript::Request> requests = script.finish();
        // Catches a proxy that asks too often: the repeated page allows 100 requests, and 2 are
        // expected. It also keeps the index into `c.requests` below in range.
        ASSERT_EQ(requests.size(), c.requests.size()) << "requests the proxy made";
        for (size_t i = 0; i < requests.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "request " << i);
            EXPECT_EQ(requests[i].code, protocol::kListServices);
            // Compares whole requests byte for byte, so a wrong `after` shows even where the names
            // come out right.
            EXPECT_EQ(requests[i].data, listRequest(c.requests[i]));
        }
    }
}

// A failed status is passed on as it is, while a successful reply without an object becomes
// kProtocolError; either way the lookup asks once and doesn't retry.
TEST(ServiceManagerProxyTest, ALookupFindsNothingInAReplyThatHoldsNoObject) {
    Parcel number;
    number.writeInt32(7);
    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
        status_t status;
    };
    const Case cases[] = {
        {"an empty reply", frameBytes(Parcel()), kProtocolError},
        {"a number", frameBytes(number), kProtocolError},
        {"a failure", frameBytes(Parcel(), kPermissionDenied), kPermissionDenied},
        {"a transaction", frameBytes(Parcel(), kOk, transport::FrameKind::kTransaction),
         kProtocolError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A script of one step, as one request is expected.
        ServiceManagerScript script({{c.reply}});
        const sp<ServiceManager> manager = connectServiceManager(script.socketPath().c_str());
        ASSERT_TRUE(manager);
        status_t status = kUnknownError;
        EXPECT_FALSE(manager->findService(String16("anything"), &status));
        EXPECT_EQ(status, c.status) << statusName(status);
        const std::vector<ServiceManagerScript::Request> requests = script.finish();
        // Must stop the test on a mismatch, since the next line reads the first request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].code, protocol::kFindService);
    }
}

TEST(ServiceManagerProxyTest, EachConnectionIsOfItsOwnAndNoneWhereNothingListens) {
    ServiceManagerScript first({page({"one"}, false)});
    ServiceManagerScript second({page({"two"}, false)});
    const sp<ServiceManager> toFirst = connectServiceManager(first.socketPath().c_str());
    const sp<ServiceManager> toSecond = connectServiceManager(second.socketPath().c_str());
    ASSERT_TRUE(toFirst);
    ASSERT_TRUE(toSecond);
    // The second is asked first, while both are open: a proxy shared between the two paths would
    // give the wrong name here or below.
    EXPECT_EQ(namesOf(toSecond->enumerateServices()), std::vector<std::string>{"two"});
    EXPECT_EQ(namesOf(toFirst->enumerateServices()), std::vector<std::string>{"one"});

    // Derived from a path in use, so that it names a neighbour at which no script listens.
    const std::string nowhere = first.socketPath() + ".absent";
    EXPECT_FALSE(connectServiceManager(nowhere.c_str()));
    // A null path gives no manager either, just like a path without a listener.
    EXPECT_FALSE(connectServiceManager(nullptr));
}

}  // namespace
}  // namespace velorin::runtime::testing
