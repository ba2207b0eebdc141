// bench-dbus-peer-client ADDRESS PREFIX: the D-Bus counterpart of `service list` in
// bench/compare. Lists the bus's names (ListNames), and for each that starts with PREFIX, in
// order, looks it up (GetNameOwner) and queries its owner (Token), printing what `service list`
// prints: "Found N services:", then "INDEX<tab>NAME: [TOKEN]" per name.
#include <dbus/dbus.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "peer.h"

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// Sends a method call and waits for its reply; null (with the error printed) on failure.
DBusMessage* call(DBusConnection* connection, DBusMessage* request) {
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* answer = dbus_connection_send_with_reply_and_block(
        connection, request, DBUS_TIMEOUT_USE_DEFAULT, &error);
    dbus_message_unref(request);
    if (answer == nullptr) {
        std::fprintf(stderr, "bench-dbus-peer-client: %s\n", error.message);
        dbus_error_free(&error);
    }
    return answer;
}

bool listNames(DBusConnection* connection, const char* prefix, std::vector<std::string>* names) {
    DBusMessage* answer =
        call(connection, dbus_message_new_method_call(kBusName, kBusPath, kBusName, "ListNames"));
    if (answer == nullptr) {
        return false;
    }
    char** listed = nullptr;
    int count = 0;
    const bool ok = dbus_message_get_args(answer, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING,
                                          &listed, &count, DBUS_TYPE_INVALID);
    for (int i = 0; ok && i < count; ++i) {
        if (std::strncmp(listed[i], prefix, std::strlen(prefix)) == 0) {
            names->emplace_back(listed[i]);
        }
    }
    dbus_free_string_array(listed);
    dbus_message_unref(answer);
    std::sort(names->begin(), names->end());
    return ok;
}

// The name's owner, then its token: empty when either fails.
std::string queryToken(DBusConnection* connection, const std::string& name) {
    DBusMessage* lookup =
        dbus_message_new_method_call(kBusName, kBusPath, kBusName, "GetNameOwner");
    const char* text = name.c_str();
    dbus_message_append_args(lookup, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    DBusMessage* answer = call(connection, lookup);
    const char* owner = nullptr;
    if (answer == nullptr ||
        !dbus_message_get_args(answer, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID)) {
        return {};
    }
    DBusMessage* query =
        dbus_message_new_method_call(owner, peer::kObjectPath, peer::kInterface, "Token");
    dbus_message_unref(answer);
    answer = call(connection, query);
    const char* token = nullptr;
    std::string result;
    if (answer != nullptr &&
        dbus_message_get_args(answer, nullptr, DBUS_TYPE_STRING, &token, DBUS_TYPE_INVALID)) {
        result = token;
    }
    if (answer != nullptr) {
        dbus_message_unref(answer);
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench-dbus-peer-client ADDRESS PREFIX\n");
        return 2;
    }
    DBusConnection* connection = peer::connectToBus("bench-dbus-peer-client", argv[1]);
    if (connection == nullptr) {
        return 1;
    }
    std::vector<std::string> names;
    if (!listNames(connection, argv[2], &names)) {
        return 1;
    }
    std::printf("Found %zu services:\n", names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        std::printf("%zu\t%s: [%s]\n", i, names[i].c_str(),
                    queryToken(connection, names[i]).c_str());
    }
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return 0;
}
