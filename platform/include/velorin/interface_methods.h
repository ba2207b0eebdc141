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
//       return velorin::serveMethodLater(*this, &GreeterService::greetLater, data, reply,
//                                        context);
//   }
//   void GreeterService::greetLater(const CallerInfo& caller, const String16& name,
//                                   Reply<String16> reply) {
//       String16 greeting;
//       reply.answer(greet(caller, name, &greeting), greeting);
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

namespace method_items {

// Where a Reply answers while its handler runs and has not let it go: into the reply of the
// dispatch, with no call kept. A Reply moved or copied out of the handler keeps the call first.
struct InlineAnswer {
    const CallContext* context = nullptr;
    Parcel* reply = nullptr;
    bool answered = false;
    bool kept = false;
    status_t status = kOk;
};

}  // namespace method_items

// The answer of a generated method's handler that answers later (its `...Later` form): the
// results, or a status, given once from any thread (KeptCall). Dropped unanswered, the caller
// gets kNoReply. A handler that answers before it returns costs no kept call: only a Reply that
// it moves or copies elsewhere (to answer from another thread) keeps the call.
template <typename... Results>
class Reply {
  public:
    // `nonNull`: bit i for each result that is a reference that must not be null.
    Reply(method_items::InlineAnswer* answer, uint64_t nonNull)
        : inline_(answer), nonNull_(nonNull) {}
    Reply(Reply&& other) noexcept : call_(other.take()), nonNull_(other.nonNull_) {}
    Reply(const Reply& other) : call_(other.take()), nonNull_(other.nonNull_) {}
    Reply& operator=(Reply&& other) noexcept {
        if (this != &other) {
            call_ = other.take();
            inline_ = nullptr;
            nonNull_ = other.nonNull_;
        }
        return *this;
    }
    Reply& operator=(const Reply& other) {
        if (this != &other) {
            call_ = other.take();
            inline_ = nullptr;
            nonNull_ = other.nonNull_;
        }
        return *this;
    }
    ~Reply() = default;

    // Answers with `status`, and with the results when it is kOk, as a blocking handler's
    // return does: a null reference where one is required is kBadValue, to the caller and here.
    // kOk once it went; kInvalidOperation when the call was answered already.
    status_t answer(status_t status, const Results&... results) {
        if (status != kOk)
            return give(status, Parcel());
        [[maybe_unused]] size_t index = 0;
        bool missing = false;
        ((missing = missing || method_items::nullWhereRequired<Results*>(
                                   results, ((nonNull_ >> index++) & 1) != 0)),
         ...);
        if (missing) {
            (void)give(kBadValue, Parcel());
            return kBadValue;
        }
        if (answersInline()) {
            (writeItem(*inline_->reply, results), ...);
            return give(kOk, Parcel());
        }
        Parcel reply;
        (writeItem(reply, results), ...);
        return give(kOk, std::move(reply));
    }
    // The results: answer(kOk, results...).
    status_t send(const Results&... results) { return answer(kOk, results...); }
    // A status other than kOk, with no results (kBadValue for kOk, which answers nothing).
    status_t fail(status_t status) { return status == kOk ? kBadValue : give(status, Parcel()); }

    const CallerInfo& caller() const {
        return answersInline() ? inline_->context->caller : call_.caller();
    }
    // The caller's deadline: a thread that answers adopts it with CallDeadlineScope.
    CallDeadline deadline() const {
        return answersInline() ? inline_->context->deadline : call_.deadline();
    }
    // The call, kept if it was not yet.
    const KeptCall& call() const {
        if (answersInline())
            call_ = take();
        return call_;
    }

  private:
    bool answersInline() const { return inline_ != nullptr && !inline_->kept; }
    // The call, kept now if this Reply still answered within its handler (which is running: a
    // Reply leaves it only by a move or a copy made there).
    KeptCall take() const {
        if (inline_ != nullptr && !inline_->kept && !inline_->answered) {
            inline_->kept = true;
            return inline_->context->keep();
        }
        return call_;
    }
    status_t give(status_t status, Parcel reply) {
        if (answersInline()) {
            if (inline_->answered)
                return kInvalidOperation;
            inline_->answered = true;
            inline_->status = status;
            if (status != kOk)
                inline_->reply->clear();
            return kOk;
        }
        return call_.reply(status, std::move(reply));
    }

    mutable method_items::InlineAnswer* inline_ = nullptr;
    mutable KeptCall call_;
    uint64_t nonNull_;
};

namespace method_items {

template <typename Answer, typename Service, typename... Items, size_t... I>
status_t serveLater(Service& service, void (Service::*handler)(const CallerInfo&, Items...),
                    const Parcel& data, Parcel* reply, const CallContext& context, MethodForm form,
                    std::index_sequence<I...>) {
    using Parameters = std::tuple<Items...>;
    std::tuple<Local<std::tuple_element_t<I, Parameters>>...> locals;
    const ItemReader reader(data, data.dataSize(), form.exact);
    status_t status = kOk;
    (void)((status = readParameter<std::tuple_element_t<I, Parameters>>(
                reader, &std::get<I>(locals), (form.nonNull >> I) & 1),
            status == kOk) &&
           ...);
    if (status != kOk)
        return status;
    if (form.exact && data.dataAvailable() != 0)
        return kBadValue;  // an item after the parameters
    // The results' bits follow the parameters' (a shift by 64 would be undefined).
    const uint64_t resultsNonNull = sizeof...(I) < 64 ? form.nonNull >> sizeof...(I) : 0;
    InlineAnswer answer{&context, reply};
    (service.*handler)(context.caller,
                       argument<std::tuple_element_t<I, Parameters>>(std::get<I>(locals))...,
                       Answer(&answer, resultsNonNull));
    if (answer.kept)
        return kOk;  // ignored: the call is answered through the kept call
    if (!answer.answered) {
        reply->clear();
        return kNoReply;  // let go unanswered within the handler
    }
    return answer.status == kOk ? reply->errorState() : answer.status;
}

}  // namespace method_items

// A generated service's dispatch of one method to the form of its handler that answers later:
// its parameters read, all of them, before the handler runs, which gets them and a Reply (the
// last of its items) to answer with.
template <typename Service, typename... Items>
status_t serveMethodLater(Service& service, void (Service::*handler)(const CallerInfo&, Items...),
                          const Parcel& data, Parcel* reply, const CallContext& context,
                          MethodForm form = {}) {
    static_assert(sizeof...(Items) >= 1, "serveMethodLater: the handler's last item is a Reply");
    static_assert(sizeof...(Items) <= kMaxMethodItems + 1, "serveMethodLater: at most 64 items");
    constexpr size_t kParameters = sizeof...(Items) - 1;
    using Answer = std::remove_cvref_t<std::tuple_element_t<kParameters, std::tuple<Items...>>>;
    return method_items::serveLater<Answer>(service, handler, data, reply, context, form,
                                            std::make_index_sequence<kParameters>());
}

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
