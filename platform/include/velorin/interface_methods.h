// The methods of generated interfaces: a proxy's call and a service's dispatch, once for every
// method of a signature, so that a generated method says only which items it has. Its items are
// velorin/parcel_items.h's: the arguments are the values, the results the pointers.
//
//   status_t GreeterProxy::greet(const String16& name, String16* greeting,
//                                std::chrono::milliseconds limit) const {
//       return velorin::callMethod(object_, kGreetCode, tokenOfGreeter(), limit, name, greeting);
//   }
//   status_t GreeterService::onGreet(const Parcel& data, Parcel* reply,
//                                    const CallContext& context) {
//       return velorin::serveMethod(*this, &GreeterService::greet, data, reply, context);
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "velorin/binder.h"
#include "velorin/parcel.h"
#include "velorin/parcel_items.h"
#include "velorin/service.h"
#include "velorin/status.h"
#include "velorin/string16.h"

namespace velorin {

// An argument that is a reference that must not be null: passed as nonNull(proxy), kBadValue
// when it is, before anything is sent.
template <InterfaceProxy P>
struct NonNull {
    const P& value;
};
template <InterfaceProxy P>
NonNull<P> nonNull(const P& value) {
    return {value};
}

namespace method_items {

template <typename T>
inline constexpr bool kIsResult = std::is_pointer_v<T>;
template <typename P>
inline constexpr bool kIsResult<Required<P>> = true;

template <typename Item>
void writeArgument(Parcel& data, const Item& item) {
    if constexpr (!kIsResult<Item>)
        writeItem(data, item);
}
template <typename P>
void writeArgument(Parcel& data, const NonNull<P>& item) {
    writeItem(data, item.value);
}

template <typename Item>
bool isNullArgument(const Item& /*item*/) {
    return false;
}
template <typename P>
bool isNullArgument(const NonNull<P>& item) {
    return !item.value;
}

template <typename Item>
status_t readResult(const ItemReader& reply, const Item& item) {
    if constexpr (kIsResult<Item>)
        return reply.readOne(item);
    else
        return kOk;
}

// What a handler's item is held in while its dispatch runs: a result in the type it points to,
// a parameter in its own type.
template <typename Item>
using Local = std::conditional_t<std::is_pointer_v<Item>, std::remove_pointer_t<Item>,
                                 std::remove_cvref_t<Item>>;

// The request of a call: kInvalidOperation without an object, kBadValue for a null
// nonNull(argument), else the token and the arguments among `items` written into `data`.
template <typename... Items>
status_t writeRequest(const sp<IBinder>& object, const String16& token, Parcel* data,
                      const Items&... items) {
    if (object == nullptr)
        return kInvalidOperation;
    if ((isNullArgument(items) || ...))
        return kBadValue;
    data->writeInterfaceToken(token);
    (writeArgument(*data, items), ...);
    return data->errorState();
}

}  // namespace method_items

// A call of a generated proxy: kInvalidOperation without an object, kBadValue for a null
// nonNull(argument); else the request (`token`, then the arguments among `items`) is sent, and
// on kOk the reply is read into the results among them (pointers, or required(pointer) for a
// reference that must not be null).
template <typename... Items>
status_t callMethod(const sp<IBinder>& object, uint32_t code, const String16& token,
                    std::chrono::milliseconds limit, const Items&... items) {
    Parcel data;
    if (const status_t status = method_items::writeRequest(object, token, &data, items...);
        status != kOk) {
        return status;
    }
    Parcel reply;
    if (const status_t status = object->invokeWithin(limit, code, data, &reply, 0); status != kOk) {
        return status;
    }
    const ItemReader reader(reply, reply.dataSize());
    status_t status = kOk;
    (void)((status = method_items::readResult(reader, items), status == kOk) && ...);
    return status;
}

namespace method_items {

template <typename Value>
status_t readAsyncResult(const ItemReader& reply, Value* value, bool nonNull) {
    if constexpr (InterfaceProxy<Value>) {
        if (nonNull)
            return reply.readOne(required(value));
    }
    return reply.readOne(value);
}

}  // namespace method_items

// `options` for a one-way method's call.
inline CallOptions oneWay(CallOptions options) {
    options.flags |= kInvokeOneWay;
    return options;
}

// The asynchronous call of a generated proxy: the request as callMethod's (`arguments`), sent
// without waiting; `done` runs once with the status and the results, read from the reply on kOk
// (bit i of `nonNullResults` for a result reference that must not be null) and left empty
// otherwise. kOk once the call is on its way, else why it could not go, and `done` never runs.
template <typename... Results, typename... Arguments>
status_t callMethodAsync(const sp<IBinder>& object, uint32_t code, const String16& token,
                         const CallOptions& options, sp<PendingCall>* call,
                         std::function<void(status_t, Results&...)> done, uint64_t nonNullResults,
                         const Arguments&... arguments) {
    if (!done)
        return kBadValue;
    Parcel data;
    if (const status_t status = method_items::writeRequest(object, token, &data, arguments...);
        status != kOk) {
        return status;
    }
    return object->invokeAsync(
        code, data,
        [done = std::move(done), nonNullResults](status_t status, Parcel& reply) {
            (void)nonNullResults;  // none to read for a method without results
            std::tuple<Results...> results;
            if (status == kOk) {
                [[maybe_unused]] const ItemReader reader(reply, reply.dataSize());
                std::apply(
                    [&](Results&... result) {
                        [[maybe_unused]] size_t index = 0;
                        (void)((status = method_items::readAsyncResult(
                                    reader, &result, ((nonNullResults >> index++) & 1) != 0),
                                status == kOk) &&
                               ...);
                    },
                    results);
                if (status != kOk)
                    results = {};
            }
            std::apply([&](Results&... result) { done(status, result...); }, results);
        },
        options, call);
}

// A one-way call: sent, with no answer to wait for.
template <typename... Arguments>
status_t sendMethod(const sp<IBinder>& object, uint32_t code, const String16& token,
                    const Arguments&... arguments) {
    Parcel data;
    if (const status_t status = method_items::writeRequest(object, token, &data, arguments...);
        status != kOk) {
        return status;
    }
    Parcel reply;
    return object->invoke(code, data, &reply, kInvokeOneWay);
}

// How a method's request is read: `exact` for an exact interface (every item present, nothing
// after them); bit i of `nonNull` for each reference among the handler's items (after the
// caller, parameters then results) that must not be null, which is kBadValue.
struct MethodForm {
    bool exact = false;
    uint64_t nonNull = 0;
};

// The most parameters and results a method has: one bit of MethodForm::nonNull each.
inline constexpr size_t kMaxMethodItems = 64;

namespace method_items {

template <typename Item, typename Value>
status_t readParameter(const ItemReader& reader, Value* value, bool nonNull) {
    if constexpr (std::is_pointer_v<Item>) {
        return kOk;
    } else if constexpr (InterfaceProxy<Value>) {
        return nonNull ? reader.readOne(required(value)) : reader.readOne(value);
    } else {
        return reader.readOne(value);
    }
}

template <typename Item, typename Value>
bool nullWhereRequired(const Value& value, bool nonNull) {
    if constexpr (std::is_pointer_v<Item> && InterfaceProxy<Value>)
        return nonNull && !value;
    else
        return false;
}

// The handler's argument: a result's local by address, a parameter's moved in (a handler that
// takes it by value keeps it).
template <typename Item, typename Value>
decltype(auto) argument(Value& value) {
    if constexpr (std::is_pointer_v<Item>)
        return &value;
    else
        return std::move(value);
}

template <typename Item, typename Value>
void writeResult(Parcel& reply, const Value& value) {
    if constexpr (std::is_pointer_v<Item>)
        writeItem(reply, value);
}

template <typename Service, typename... Items, size_t... I>
status_t serve(Service& service, status_t (Service::*handler)(const CallerInfo&, Items...),
               const Parcel& data, Parcel* reply, const CallContext& context, MethodForm form,
               std::index_sequence<I...>) {
    std::tuple<Local<Items>...> locals;  // value-initialized: numbers 0, bools false
    const ItemReader reader(data, data.dataSize(), form.exact);
    status_t status = kOk;
    (void)((status = readParameter<Items>(reader, &std::get<I>(locals), (form.nonNull >> I) & 1),
            status == kOk) &&
           ...);
    if (status != kOk)
        return status;
    if (form.exact && data.dataAvailable() != 0)
        return kBadValue;  // an item after the parameters
    status = (service.*handler)(context.caller, argument<Items>(std::get<I>(locals))...);
    if (status != kOk)
        return status;
    if constexpr ((std::is_pointer_v<Items> || ...)) {
        if ((nullWhereRequired<Items>(std::get<I>(locals), (form.nonNull >> I) & 1) || ...))
            return kBadValue;
        (writeResult<Items>(*reply, std::get<I>(locals)), ...);
        return reply->errorState();
    } else {
        (void)reply;  // a method without results answers with nothing
        return kOk;
    }
}

}  // namespace method_items

// A generated service's dispatch of one method: its parameters read, all of them, before the
// handler runs; the handler's status other than kOk is the caller's, with no results; else its
// results are the reply.
template <typename Service, typename... Items>
status_t serveMethod(Service& service, status_t (Service::*handler)(const CallerInfo&, Items...),
                     const Parcel& data, Parcel* reply, const CallContext& context,
                     MethodForm form = {}) {
    static_assert(sizeof...(Items) <= kMaxMethodItems, "serveMethod: at most 64 items");
    return method_items::serve(service, handler, data, reply, context, form,
                               std::index_sequence_for<Items...>());
}

}  // namespace velorin
