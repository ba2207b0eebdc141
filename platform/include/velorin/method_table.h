// A service's codes as a table of handlers: the runtime checks each request's interface token
// before its handler runs, and answers codes that are not in the table.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "velorin/parcel.h"
#include "velorin/service.h"
#include "velorin/status.h"
#include "velorin/string16.h"

namespace velorin {

// One code of a service: its number, its name and items for people (a help text, a log), and the
// member function of Service that handles it.
template <typename Service>
struct Method {
    using Handler = status_t (Service::*)(const Parcel& data, Parcel* reply,
                                          const CallContext& context);
    uint32_t code;
    const char* name;
    const char* items;  // "request items -> reply items"
    Handler handler;
};

// Base of a service whose codes are a table of Methods, defined beside the handlers:
//
//   class Greeter : public MethodTableObject<Greeter> {
//     public:
//       Greeter();
//     private:
//       status_t greet(const Parcel& data, Parcel* reply, const CallContext& context);
//       static const Method<Greeter> kMethods[];
//   };
//
//   const Method<Greeter> Greeter::kMethods[] = {
//       {1, "GREET", "s16 NAME -> s16 GREETING", &Greeter::greet},
//   };
//   Greeter::Greeter() : MethodTableObject("velorin.example.IGreeter", kMethods) {}
//
// The constructor goes after the table's definition, which gives the table its size. A constructor
// defined in the class sees only `kMethods[]`, of no size yet; declaring the table with its size
// there (`static const Method<Greeter> kMethods[1];`) lets it be defined in the class too.
//
// A request for a code in the table must start with the object's interface token: else it gets
// the status of Parcel::enforceInterfaceToken and its handler never runs, so a handler reads from
// the first item after the token. A code not in the table gets kUnknownTransaction. The token
// query is answered by LocalObject, as for every object.
template <typename Service>
class MethodTableObject : public LocalObject {
  public:
    std::span<const Method<Service>> methods() const { return methods_; }

  protected:
    // `methods` must live as long as the object: a static table, as above.
    MethodTableObject(String16 interfaceToken, std::span<const Method<Service>> methods)
        : LocalObject(std::move(interfaceToken)), methods_(methods) {}
    // A table of no size yet, which no span can hold: said in words instead of through the
    // span's constructors.
    template <typename Table>
    requires std::is_unbounded_array_v<Table> MethodTableObject(String16 interfaceToken,
                                                                Table& /*methods*/)
        : LocalObject(std::move(interfaceToken)) {
        static_assert(sizeof(Table*) == 0,
                      "MethodTableObject: the table of methods has no size here. Define the "
                      "constructor outside the class, after the table's definition, or declare "
                      "the table in the class with its size, such as kMethods[2].");
    }

    status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply,
                      const CallContext& context) final {
        for (const Method<Service>& method : methods_) {
            if (method.code != code) {
                continue;
            }
            if (const status_t status = data.enforceInterfaceToken(interfaceToken());
                status != kOk) {
                return status;
            }
            return (static_cast<Service&>(*this).*method.handler)(data, reply, context);
        }
        return kUnknownTransaction;
    }

  private:
    const std::span<const Method<Service>> methods_;
};

}  // namespace velorin
