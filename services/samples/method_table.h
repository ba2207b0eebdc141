// The table that maps a service's codes to its handlers, what a table gives for --help, and the
// base of a service that is such a table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "velorin/ipc.h"
#include "velorin/service.h"
#include "velorin/text.h"

namespace samples {

// One code of a service: its number, its name and items for people, and the member that
// handles it.
template <typename Service>
struct Method {
    using Handler = velorin::status_t (Service::*)(const velorin::Parcel& data,
                                                   velorin::Parcel* reply,
                                                   const velorin::CallContext& context);
    uint32_t code;
    const char* name;
    const char* items;  // "request items -> reply items"
    Handler handler;
};

// Runs the handler of `code`, once the request's interface token is the service's own. A handler
// therefore starts reading at the first item after the token.
template <typename Service>
velorin::status_t dispatchMethod(Service& service, std::span<const Method<Service>> methods,
                                 uint32_t code, const velorin::Parcel& data, velorin::Parcel* reply,
                                 const velorin::CallContext& context) {
    for (const Method<Service>& method : methods) {
        if (method.code != code) {
            continue;
        }
        if (const velorin::status_t status = data.enforceInterfaceToken(service.interfaceToken());
            status != velorin::kOk) {
            return status;
        }
        return (service.*method.handler)(data, reply, context);
    }
    return velorin::kUnknownTransaction;
}

// One line per code, such as "    1  ADD        i32 A, i32 B -> i32 A+B".
template <typename Service>
void describeMethods(velorin::TextOutput& out, std::span<const Method<Service>> methods) {
    constexpr std::string_view kNameColumn = "           ";
    for (const Method<Service>& method : methods) {
        const std::string_view name = method.name;
        out << "    " << method.code << "  " << name
            << kNameColumn.substr(std::min(name.size(), kNameColumn.size() - 1)) << method.items
            << velorin::endl;
    }
}

// Base of a service whose public kToken is its token and whose private table kMethods holds its
// codes; the service befriends this base so that it reads the table. The table is complete only
// in the service's source file, so the members are instantiated there: the service's header
// declares `extern template class MethodTableService<S>;`, and its source defines
// `template class MethodTableService<S>;` after the table.
template <typename Service>
class MethodTableService : public velorin::LocalObject {
  public:
    static void describeCodes(velorin::TextOutput& out);

  protected:
    MethodTableService();

    velorin::status_t onInvoke(uint32_t code, const velorin::Parcel& data, velorin::Parcel* reply,
                               const velorin::CallContext& context) override;
};

template <typename Service>
MethodTableService<Service>::MethodTableService() : LocalObject(Service::kToken) {}

template <typename Service>
void MethodTableService<Service>::describeCodes(velorin::TextOutput& out) {
    describeMethods<Service>(out, Service::kMethods);
}

template <typename Service>
velorin::status_t MethodTableService<Service>::onInvoke(uint32_t code, const velorin::Parcel& data,
                                                        velorin::Parcel* reply,
                                                        const velorin::CallContext& context) {
    return dispatchMethod<Service>(static_cast<Service&>(*this), Service::kMethods, code, data,
                                   reply, context);
}

}  // namespace samples
