// bench-dbus-peer-service ADDRESS PREFIX COUNT: the D-Bus side of bench/compare. Owns COUNT
// well-known names (PREFIX and a six-digit index) on the bus at ADDRESS and answers, at /bench on
// interface bench.Peer, Call(i) -> i with its argument and Token() -> s with its interface token,
// as velorin-e2e-registrar and velorin-test-service --echo do on our side. Prints "ready" once it
// owns every name, then serves until it is killed.
#include <dbus/dbus.h>

#include <cstdio>
#include <cstdlib>

#include "peer.h"

namespace {

constexpr const char* kToken = "bench.IPeer";

DBusHandlerResult reply(DBusConnection* connection, DBusMessage* request, int type,
                        const void* value) {
    DBusMessage* answer = dbus_message_new_method_return(request);
    if (answer == nullptr || !dbus_message_append_args(answer, type, value, DBUS_TYPE_INVALID) ||
        !dbus_connection_send(connection, answer, nullptr)) {
        if (answer != nullptr) {
            dbus_message_unref(answer);
        }
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    }
    dbus_message_unref(answer);
    return DBUS_HANDLER_RESULT_HANDLED;
}

DBusHandlerResult onMessage(DBusConnection* connection, DBusMessage* message, void*) {
    if (dbus_message_is_method_call(message, peer::kInterface, "Call")) {
        dbus_int32_t value = 0;
        if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_INT32, &value, DBUS_TYPE_INVALID)) {
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        return reply(connection, message, DBUS_TYPE_INT32, &value);
    }
    if (dbus_message_is_method_call(message, peer::kInterface, "Token")) {
        const char* token = kToken;
        return reply(connection, message, DBUS_TYPE_STRING, &token);
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

bool fail(const char* what, DBusError* error) {
    std::fprintf(stderr, "bench-dbus-peer-service: %s: %s\n", what,
                 dbus_error_is_set(error) ? error->message : "failed");
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench-dbus-peer-service ADDRESS PREFIX COUNT\n");
        return 2;
    }
    const long count = std::strtol(argv[3], nullptr, 10);
    DBusConnection* connection = peer::connectToBus("bench-dbus-peer-service", argv[1]);
    if (connection == nullptr) {
        return 1;
    }
    DBusError error;
    dbus_error_init(&error);
    const DBusObjectPathVTable vtable = {nullptr, onMessage, nullptr, nullptr, nullptr, nullptr};
    if (!dbus_connection_register_object_path(connection, peer::kObjectPath, &vtable, nullptr)) {
        fail("cannot register the object", &error);
        return 1;
    }
    for (long index = 0; index < count; ++index) {
        char name[256];
        std::snprintf(name, sizeof name, "%s%06ld", argv[2], index);
        if (dbus_bus_request_name(connection, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            fail(name, &error);
            return 1;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (dbus_connection_read_write_dispatch(connection, -1)) {
    }
    return 0;
}
