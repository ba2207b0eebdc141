// velorin._velorin: libvelorin for Python. The package (python/velorin) builds its Pythonic
// surface on these few types: Parcel, Binder (a reference), Object (a Python object served by
// the runtime), ServiceManager, and the watches of deaths and names.
//
// The GIL: every call that may wait (a call, a lookup, a registration, the service loop) lets go
// of it; the runtime's threads take it only to run Python code (a handler, a notice), never under
// a lock of the runtime's, and the references to Python objects that they drop go back to the
// interpreter through releaseLater.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "idl/check.h"
#include "idl/model.h"
#include "idl/parser.h"
#include "velorin/application_loop.h"
#include "velorin/ipc.h"
#include "velorin/readiness.h"
#include "velorin/service.h"

namespace py = pybind11;

namespace velorin::python {
namespace {

// --- Statuses become exceptions --------------------------------------------------------------

py::object errorFor(status_t status, const std::string& detail = {}) {
    return py::module_::import("velorin.errors").attr("error_for")(status, detail);
}

[[noreturn]] void raiseStatus(status_t status, const std::string& detail = {}) {
    const py::object error = errorFor(status, detail);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void check(status_t status, const char* what = nullptr) {
    if (status != kOk)
        raiseStatus(status, what != nullptr ? what : "");
}

// --- Text ------------------------------------------------------------------------------------

// Python strings and String16 are both sequences of code points that may hold lone surrogates;
// "surrogatepass" keeps those as they are both ways.
String16 toString16(py::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        throw py::type_error("expected a str");
    const py::object bytes = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(text.ptr(), "utf-16-le", "surrogatepass"));
    if (!bytes)
        throw py::error_already_set();
    char* data = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(bytes.ptr(), &data, &size);
    std::u16string units(static_cast<size_t>(size) / 2, u'\0');
    std::memcpy(units.data(), data, static_cast<size_t>(size));
    return String16(std::move(units));
}

py::str fromString16(const String16& text) {
    int order = -1;  // little-endian, as the units are in memory here
    PyObject* decoded =
        PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text.data()),
                              static_cast<Py_ssize_t>(text.size() * 2), "surrogatepass", &order);
    if (decoded == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

// --- The interpreter's end --------------------------------------------------------------------

// Set as the interpreter ends (atexit): from then on the runtime's threads run no Python code (a
// call gets kDeadObject, a notice is dropped), since taking the GIL of an ending interpreter
// would hang them.
std::atomic<bool> interpreterEnding{false};

// --- Python references dropped where the GIL is not held -------------------------------------

std::mutex graveyardMutex;
std::vector<PyObject*>* graveyard = new std::vector<PyObject*>();  // never freed: used at exit
bool drainScheduled = false;                                       // under graveyardMutex

int drainGraveyard(void*) {
    std::vector<PyObject*> dead;
    {
        std::lock_guard lock(graveyardMutex);
        dead.swap(*graveyard);
        drainScheduled = false;
    }
    for (PyObject* object : dead)
        Py_DECREF(object);
    return 0;
}

// Drops a reference to a Python object from any thread: at once under the GIL, else on the
// interpreter's main thread soon after (a runtime thread that drops the last reference to a
// handler's object must not wait for the GIL, which a caller into the runtime may hold).
void releaseLater(PyObject* object) {
    if (object == nullptr)
        return;
    if (interpreterEnding.load() || Py_IsInitialized() == 0)
        return;  // the interpreter is ending: it frees what is left itself
    if (PyGILState_Check() != 0) {
        Py_DECREF(object);
        return;
    }
    std::lock_guard lock(graveyardMutex);
    graveyard->push_back(object);
    // A full queue of pending calls refuses it: the next reference dropped asks again.
    if (!drainScheduled)
        drainScheduled = Py_AddPendingCall(&drainGraveyard, nullptr) == 0;
}

// A strong reference to a Python object that may go on any thread.
class PyRef {
  public:
    explicit PyRef(py::handle object) : object_(object.inc_ref().ptr()) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { releaseLater(object_); }
    py::handle get() const { return object_; }
    // Under the GIL.
    void clear() {
        PyObject* object = std::exchange(object_, nullptr);
        Py_XDECREF(object);
    }

  private:
    PyObject* object_;
};

// Prints what a callback raised, since no caller is there to get it.
void reportException(py::error_already_set& error, const std::string& where) {
    try {
        py::module_::import("sys").attr("stderr").attr("write")("velorin: " + where + ":\n");
        py::module_::import("traceback").attr("print_exception")(error.value());
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

// --- Time limits -----------------------------------------------------------------------------

// None: the process's limit (VELORIN_CALL_TIMEOUT, else 25 s); infinity: none; else seconds.
std::chrono::milliseconds timeLimit(const std::optional<double>& seconds,
                                    std::chrono::milliseconds fallback) {
    if (!seconds)
        return fallback;
    if (std::isinf(*seconds) && *seconds > 0)
        return kNoTimeLimit;
    if (!(*seconds > 0))
        throw py::value_error("a time limit is a positive number of seconds (or math.inf)");
    const double milliseconds = std::ceil(*seconds * 1000.0);
    if (milliseconds > static_cast<double>(kMaxCallTimeout.count()))
        throw py::value_error("a time limit is at most 24 hours (or math.inf for none)");
    return std::chrono::milliseconds(static_cast<int64_t>(milliseconds));
}

// --- The current call, for handlers ----------------------------------------------------------

struct Call {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    bool oneWay = false;
    size_t descriptors = 0;
};

thread_local const CallContext* currentCall = nullptr;

// --- Parcel ----------------------------------------------------------------------------------

// A parcel of Python's own, or a view of one that the runtime lends a handler for the length of
// its call (ended when it returns, so that a kept view fails cleanly instead of reading freed
// memory).
class PyParcel {
  public:
    PyParcel() : owned_(std::make_unique<Parcel>()), parcel_(owned_.get()) {}
    explicit PyParcel(Parcel&& parcel)
        : owned_(std::make_unique<Parcel>(std::move(parcel))), parcel_(owned_.get()) {}
    PyParcel(Parcel* lent, bool writable) : parcel_(lent), writable_(writable) {}

    const Parcel& reading() const {
        if (parcel_ == nullptr)
            raiseStatus(kInvalidOperation, "the parcel of a call that has ended");
        return *parcel_;
    }
    Parcel& writing() {
        if (parcel_ == nullptr)
            raiseStatus(kInvalidOperation, "the parcel of a call that has ended");
        if (!writable_)
            raiseStatus(kInvalidOperation, "a request's parcel is read, not written");
        if (sending_)
            raiseStatus(kInvalidOperation, "the parcel is being sent");
        return *parcel_;
    }
    void end() { parcel_ = nullptr; }
    // The parcel itself, for a reply given later; this one is empty after.
    Parcel take() {
        Parcel taken = std::move(writing());
        writing().clear();
        return taken;
    }
    // While a call sends it without the GIL, no other thread may write it.
    void setSending(bool sending) { sending_ = sending; }

  private:
    std::unique_ptr<Parcel> owned_;
    Parcel* parcel_ = nullptr;
    bool writable_ = true;
    bool sending_ = false;
};

class SendingScope {
  public:
    explicit SendingScope(PyParcel* parcel) : parcel_(parcel) {
        if (parcel_ != nullptr) {
            (void)parcel_->writing();
            parcel_->setSending(true);
        }
    }
    ~SendingScope() {
        if (parcel_ != nullptr)
            parcel_->setSending(false);
    }
    SendingScope(const SendingScope&) = delete;
    SendingScope& operator=(const SendingScope&) = delete;

  private:
    PyParcel* parcel_;
};

int64_t integerIn(py::handle value, int64_t low, int64_t high, const char* kind) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        throw py::type_error(std::string("expected an int for ") + kind);
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || number < low || number > high)
        throw py::value_error(std::string("out of range of ") + kind);
    return number;
}

uint64_t unsignedIn(py::handle value, const char* kind) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        throw py::type_error(std::string("expected an int for ") + kind);
    const unsigned long long number = PyLong_AsUnsignedLongLong(value.ptr());
    if (PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        throw py::value_error(std::string("out of range of ") + kind);
    }
    return number;
}

std::span<const uint8_t> bytesOf(const py::buffer_info& info) {
    return {static_cast<const uint8_t*>(info.ptr), static_cast<size_t>(info.size * info.itemsize)};
}

py::bytes toBytes(const std::vector<uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// --- Items of the typed layers, many in one call ---------------------------------------------

// The typed layers write and read a method's items of plain kinds in one call each, with the
// checks of the single writers and readers; a kind is one letter:
//   b bool, i i32, I u32, q i64, Q u64, d double, s string, S optional string, y bytes,
//   Y optional bytes, h fd (a duplicate is written).
void writeItem(Parcel& parcel, char kind, py::handle value) {
    switch (kind) {
        case 'b':
            if (!PyBool_Check(value.ptr()))
                throw py::type_error("expected a bool");
            check(parcel.writeBool(value.ptr() == Py_True));
            return;
        case 'i':
            check(parcel.writeInt32(
                static_cast<int32_t>(integerIn(value, INT32_MIN, INT32_MAX, "i32"))));
            return;
        case 'I':
            check(
                parcel.writeUint32(static_cast<uint32_t>(integerIn(value, 0, UINT32_MAX, "u32"))));
            return;
        case 'q':
            check(parcel.writeInt64(integerIn(value, INT64_MIN, INT64_MAX, "i64")));
            return;
        case 'Q':
            check(parcel.writeUint64(unsignedIn(value, "u64")));
            return;
        case 'd': {
            // What converts to a float, as write_double takes it.
            const double number = PyFloat_AsDouble(value.ptr());
            if (number == -1.0 && PyErr_Occurred() != nullptr) {
                PyErr_Clear();
                throw py::type_error("expected a float");
            }
            check(parcel.writeDouble(number));
            return;
        }
        case 's':
        case 'S':
            if (value.is_none()) {
                if (kind == 's')
                    raiseStatus(kBadValue,
                                "None where the interface takes a value (use optional<...>)");
                check(parcel.writeNullString16());
                return;
            }
            check(parcel.writeString16(toString16(value)));
            return;
        case 'y':
        case 'Y': {
            if (value.is_none()) {
                if (kind == 'y')
                    raiseStatus(kBadValue,
                                "None where the interface takes a value (use optional<...>)");
                check(parcel.writeNullByteArray());
                return;
            }
            const py::buffer_info info = py::reinterpret_borrow<py::buffer>(value).request();
            check(parcel.writeByteArray(bytesOf(info)));
            return;
        }
        case 'h': {
            const int number = py::hasattr(value, "fileno") ? value.attr("fileno")().cast<int>()
                                                            : value.cast<int>();
            check(parcel.writeFileDescriptor(number));
            return;
        }
        default:
            throw py::value_error(std::string("no item kind '") + kind + "'");
    }
}

py::object readItem(const Parcel& parcel, char kind) {
    switch (kind) {
        case 'b': {
            bool value = false;
            check(parcel.readBool(&value));
            return py::bool_(value);
        }
        case 'i': {
            int32_t value = 0;
            check(parcel.readInt32(&value));
            return py::int_(value);
        }
        case 'I': {
            uint32_t value = 0;
            check(parcel.readUint32(&value));
            return py::int_(value);
        }
        case 'q': {
            int64_t value = 0;
            check(parcel.readInt64(&value));
            return py::int_(value);
        }
        case 'Q': {
            uint64_t value = 0;
            check(parcel.readUint64(&value));
            return py::int_(value);
        }
        case 'd': {
            double value = 0;
            check(parcel.readDouble(&value));
            return py::float_(value);
        }
        case 's': {
            String16 text;
            check(parcel.readString16(&text));
            return fromString16(text);
        }
        case 'S': {
            std::optional<String16> text;
            check(parcel.readNullableString16(&text));
            return text ? py::object(fromString16(*text)) : py::object(py::none());
        }
        case 'y': {
            std::vector<uint8_t> bytes;
            check(parcel.readByteArray(&bytes));
            return toBytes(bytes);
        }
        case 'Y': {
            std::optional<std::vector<uint8_t>> bytes;
            check(parcel.readNullableByteArray(&bytes));
            return bytes ? py::object(toBytes(*bytes)) : py::object(py::none());
        }
        case 'h': {
            UniqueFd fd;
            check(parcel.readFileDescriptor(&fd));
            return py::int_(fd.release());
        }
        default:
            throw py::value_error(std::string("no item kind '") + kind + "'");
    }
}

// An optional kind, which an older peer's parcel may end before.
bool optionalKind(char kind) {
    return kind == 'S' || kind == 'Y';
}

py::tuple readItems(const Parcel& parcel, const std::string& kinds) {
    py::tuple values(kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) {
        // Where an older writer's parcel ends, its newer optional items are absent.
        values[i] = optionalKind(kinds[i]) && parcel.dataAvailable() == 0
                        ? py::object(py::none())
                        : readItem(parcel, kinds[i]);
    }
    return values;
}

// --- References ------------------------------------------------------------------------------

struct PyBinder {
    sp<IBinder> binder;
};

// A Python object served by the runtime: what velorin.Object's subclasses are. It holds the
// Python object while the runtime holds it (while it is registered, or a reference passed to
// another process is held); the collector sees that hold only when no one else has the object,
// so that an object no one can call any more is freed with its Python side.
class PyLocalObject : public LocalObject {
  public:
    PyLocalObject(String16 token, py::handle self) : LocalObject(std::move(token)), self_(self) {}

    // Under the GIL.
    void forget() { self_.clear(); }
    py::handle self() const { return self_.get(); }

  protected:
    status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply,
                      const CallContext& context) override;

  private:
    PyRef self_;
};

struct PyObjectState {
    sp<PyLocalObject> local;
};

status_t statusOfException(py::error_already_set& error, py::handle self, uint32_t code) {
    const py::module_ errors = py::module_::import("velorin.errors");
    if (error.matches(errors.attr("Error")))
        return error.value().attr("status").cast<status_t>();
    std::string where = "a handler raised (code " + std::to_string(code) + ")";
    try {
        where = "the handler of code " + std::to_string(code) + " of " +
                py::repr(self).cast<std::string>() + " raised; its caller gets 'unknown error'";
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
    reportException(error, where);
    return kUnknownError;
}

// A call that an async handler answers once its coroutine is done (velorin.aio answers it).
struct PyKeptCall {
    KeptCall call;
};

// A handler that returned an awaitable (an async def): the call is kept, and the awaitable runs
// on the service's asyncio loop, whose outcome answers it.
bool answerLater(const CallContext& context, const py::object& result) {
    if (!py::hasattr(result, "__await__"))
        return false;
    auto* kept = new PyKeptCall{context.keep()};
    py::module_::import("velorin.aio")
        .attr("_answer_later")(result, py::cast(kept, py::return_value_policy::take_ownership));
    return true;
}

status_t PyLocalObject::onInvoke(uint32_t code, const Parcel& data, Parcel* reply,
                                 const CallContext& context) {
    if (interpreterEnding.load())
        return kDeadObject;
    py::gil_scoped_acquire gil;
    if (!self_.get())
        return kDeadObject;
    const CallContext* outer = std::exchange(currentCall, &context);
    // The runtime lends both parcels for the call alone.
    auto* dataView = new PyParcel(const_cast<Parcel*>(&data), false);
    auto* replyView = new PyParcel(reply, true);
    const py::object dataObject = py::cast(dataView, py::return_value_policy::take_ownership);
    const py::object replyObject = py::cast(replyView, py::return_value_policy::take_ownership);
    status_t status = kOk;
    try {
        const Call call{context.caller.pid, context.caller.uid, context.caller.gid,
                        (context.flags & kInvokeOneWay) != 0, context.descriptorsReceived};
        const py::object result =
            self_.get().attr("on_invoke")(code, dataObject, replyObject, py::cast(call));
        status = result.is_none() || answerLater(context, result) ? kOk : result.cast<status_t>();
    } catch (py::error_already_set& error) {
        status = statusOfException(error, self_.get(), code);
    } catch (const std::exception& error) {
        py::module_::import("sys").attr("stderr").attr("write")(
            std::string("velorin: a handler failed: ") + error.what() + "\n");
        status = kUnknownError;
    }
    dataView->end();
    replyView->end();
    currentCall = outer;
    return status;
}

// The reference that a velorin.Object, a Binder or a typed proxy or service stands for.
sp<IBinder> binderOf(py::handle object) {
    if (object.is_none())
        return nullptr;
    if (py::isinstance<PyBinder>(object))
        return object.cast<PyBinder&>().binder;
    if (py::isinstance<PyObjectState>(object)) {
        PyObjectState& state = object.cast<PyObjectState&>();
        if (!state.local)
            raiseStatus(kInvalidOperation,
                        "a velorin.Object that was not initialised (super().__init__(token))");
        return state.local;
    }
    if (py::hasattr(object, "binder"))
        return binderOf(object.attr("binder"));
    throw py::type_error("expected a velorin.Object, a velorin.Binder, a proxy or None");
}

py::object wrapBinder(sp<IBinder> binder) {
    if (!binder)
        return py::none();
    return py::cast(PyBinder{std::move(binder)});
}

// --- Notices ---------------------------------------------------------------------------------

class PyDeathObserver : public DeathObserver {
  public:
    explicit PyDeathObserver(py::handle callback) : callback_(callback) {}
    void onObjectDeath() override {
        if (interpreterEnding.load())
            return;
        py::gil_scoped_acquire gil;
        try {
            callback_.get()();
        } catch (py::error_already_set& error) {
            reportException(error, "a death notice's callback raised");
        }
    }

  private:
    PyRef callback_;
};

struct PyDeathWatch {
    sp<IBinder> binder;
    sp<PyDeathObserver> observer;
};

class PyNameObserver : public NameObserver {
  public:
    explicit PyNameObserver(py::handle callback) : callback_(callback) {}
    void onNameEvent(const String16& name, NameEvent event) override {
        if (interpreterEnding.load())
            return;
        py::gil_scoped_acquire gil;
        try {
            const py::object kind =
                py::module_::import("velorin").attr("NameEvent")(static_cast<int32_t>(event));
            callback_.get()(fromString16(name), kind);
        } catch (py::error_already_set& error) {
            reportException(error, "a name watch's callback raised");
        }
    }

  private:
    PyRef callback_;
};

struct PyServiceManager {
    sp<ServiceManager> manager;
};

struct PyNameWatch {
    sp<ServiceManager> manager;
    String16 name;
    sp<PyNameObserver> observer;
};

py::object wrapManager(sp<ServiceManager> manager) {
    if (!manager)
        raiseStatus(kNoServiceManager);
    return py::cast(PyServiceManager{std::move(manager)});
}

// --- Interface files -------------------------------------------------------------------------

py::object typeObject(const idl::Type& type) {
    switch (type.kind) {
        case idl::TypeKind::kList:
            return py::make_tuple("list", typeObject(*type.element));
        case idl::TypeKind::kOptional:
            return py::make_tuple("optional", typeObject(*type.element));
        case idl::TypeKind::kRecord:
            return py::make_tuple("record", type.name);
        case idl::TypeKind::kInterface:
            return py::make_tuple("interface", type.name);
        default:
            for (const auto& [name, kind] : idl::kBuiltInTypes) {
                if (kind == type.kind)
                    return py::str(std::string(name));
            }
            return py::none();
    }
}

py::list fieldsObject(const std::vector<idl::Field>& fields) {
    py::list list;
    for (const idl::Field& field : fields)
        list.append(py::make_tuple(field.name, typeObject(field.type)));
    return list;
}

py::list commentObject(const std::vector<std::string>& comment) {
    py::list list;
    for (const std::string& line : comment)
        list.append(line);
    return list;
}

// The checked model of an interface file as plain Python values, for the typed layers; a file
// with errors raises ValueError with the errors as the generator reports them.
py::dict parseInterface(const std::string& text, const std::string& path) {
    const idl::ParseResult parsed = idl::parseInterfaceFile(path, text);
    if (!parsed.diagnostics.empty())
        throw py::value_error(idl::formatDiagnostics(path, parsed.diagnostics));
    py::dict file;
    py::list space;
    for (const std::string& part : parsed.file.cppNamespace)
        space.append(part);
    file["namespace"] = space;
    py::list records;
    for (const idl::Record& record : parsed.file.records) {
        py::dict item;
        item["name"] = record.name;
        item["comment"] = commentObject(record.comment);
        item["fields"] = fieldsObject(record.fields);
        records.append(item);
    }
    file["records"] = records;
    py::list interfaces;
    for (const idl::Interface& interface : parsed.file.interfaces) {
        py::dict item;
        item["name"] = interface.name;
        item["token"] = interface.token;
        item["exact"] = interface.exact;
        item["comment"] = commentObject(interface.comment);
        py::list methods;
        for (const idl::Method& method : interface.methods) {
            py::dict entry;
            entry["name"] = method.name;
            entry["code"] = method.code;
            entry["oneway"] = method.oneWay;
            entry["comment"] = commentObject(method.comment);
            entry["parameters"] = fieldsObject(method.parameters);
            entry["results"] = fieldsObject(method.results);
            methods.append(entry);
        }
        item["methods"] = methods;
        interfaces.append(item);
    }
    file["interfaces"] = interfaces;
    return file;
}

// --- asyncio ---------------------------------------------------------------------------------

// The completions of an asyncio loop's calls, on their way to it. The runtime's thread that
// completes a call only queues the completion and wakes the loop through an eventfd that the loop
// watches (add_reader): it never waits for the GIL, which the program's threads may hold for as
// long as they like, while the loop's thread serves every other connection. The loop runs what is
// queued, many completions for one wake-up when calls end together.
class LoopQueue {
  public:
    LoopQueue() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!fd_)
            raiseStatus(kNoMemory, "no eventfd for the loop's completions");
    }
    LoopQueue(const LoopQueue&) = delete;
    LoopQueue& operator=(const LoopQueue&) = delete;

    int fd() const { return fd_.get(); }

    // From any thread, without the GIL.
    void push(std::function<void()> task) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                wake = tasks_.empty();
                tasks_.push_back(std::move(task));
            }
        }
        // A closed queue's loop is gone: the task is dropped here, outside the lock (what it
        // holds of Python goes through releaseLater).
        if (wake) {
            const uint64_t one = 1;
            // Full (2^64 - 2 wakes unread) cannot happen: the loop reads before it runs.
            (void)!::write(fd_.get(), &one, sizeof one);
        }
    }

    // On the loop's thread, under the GIL: runs what came since the last time.
    void drain() {
        uint64_t count = 0;
        (void)!::read(fd_.get(), &count, sizeof count);
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        for (std::function<void()>& task : tasks)
            task();
    }

    // The loop is closing: what is queued and what comes later is dropped.
    void close() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            tasks.swap(tasks_);
        }
    }

  private:
    UniqueFd fd_;
    // A leaf of the lock order: nothing is called under it.
    std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;  // under mutex_
    bool closed_ = false;                       // under mutex_
};

// The queue of the running asyncio loop, made and watched by velorin.aio on the first call.
std::shared_ptr<LoopQueue> runningQueue(py::object* loop) {
    static PyObject* queueOf =
        py::object(py::module_::import("velorin.aio").attr("_queue")).release().ptr();
    const py::tuple found = py::reinterpret_borrow<py::object>(queueOf)();
    *loop = found[0];
    return found[1].cast<std::shared_ptr<LoopQueue>>();
}

// What a successful call's future holds, made of its reply on the loop's thread.
using ReplyValue = std::function<py::object(Parcel& reply)>;

// The outcome of an asynchronous call into its asyncio future, on the loop's thread. A future
// that was cancelled (its task was) is left as it is.
void settleFuture(PyRef& future, status_t status, Parcel& reply, const ReplyValue& value) {
    const py::handle handle = future.get();
    try {
        if (!handle.attr("done")().cast<bool>()) {
            py::object outcome;
            bool failed = status != kOk;
            if (failed) {
                outcome = errorFor(status);
            } else {
                try {
                    outcome = value(reply);
                } catch (py::error_already_set& error) {  // a malformed reply
                    outcome = error.value();
                    failed = true;
                }
            }
            handle.attr(failed ? "set_exception" : "set_result")(outcome);
        }
    } catch (py::error_already_set& error) {
        reportException(error, "an asynchronous call's completion failed");
    }
    future.clear();  // here, under the GIL: the runtime drops its copies later, on its thread
}

// Starts a call whose outcome lands in a future of the running asyncio loop; cancelling the
// future (as cancelling the task that awaits it does) cancels the call.
py::object startAsync(const sp<IBinder>& binder, uint32_t code, const Parcel& parcel,
                      std::chrono::milliseconds limit, bool oneWay, ReplyValue value) {
    py::object loop;
    const std::shared_ptr<LoopQueue> queue = runningQueue(&loop);
    py::object future = loop.attr("create_future")();
    CallOptions options;
    options.limit = limit;
    options.flags = oneWay ? kInvokeOneWay : 0;
    options.executor = [queue](std::function<void()> task) { queue->push(std::move(task)); };
    // The completion is copied by the runtime: the copies share the one reference.
    auto held = std::make_shared<PyRef>(future);
    CallCompletion done = [held, value = std::move(value)](status_t status, Parcel& reply) {
        settleFuture(*held, status, reply, value);
    };
    sp<PendingCall> call;
    status_t status = kOk;
    {
        py::gil_scoped_release release;
        status = binder->invokeAsync(code, parcel, std::move(done), options, &call);
    }
    if (status != kOk) {
        held->clear();
        raiseStatus(status);
    }
    if (!oneWay) {
        future.attr("add_done_callback")(py::cpp_function([call](py::handle settled) {
            if (settled.attr("cancelled")().cast<bool>()) {
                py::gil_scoped_release release;
                call->cancel();
            }
        }));
    }
    return future;
}

py::object callAsync(const PyBinder& self, uint32_t code, PyParcel* data,
                     std::optional<double> timeout, bool oneWay) {
    const std::chrono::milliseconds limit = timeLimit(timeout, defaultCallTimeout());
    PyParcel empty;
    PyParcel* request = data != nullptr ? data : &empty;
    const SendingScope sending(request);
    return startAsync(self.binder, code, request->reading(), limit, oneWay,
                      [oneWay](Parcel& reply) -> py::object {
                          if (oneWay)
                              return py::none();
                          return py::cast(PyParcel(std::move(reply)));
                      });
}

// A method of a typed interface whose parameters and results are all of plain kinds (most
// are): its request is written, sent and its reply read in one call from Python, with no parcel
// of Python's in between. The typed layers make one for each such method.
class PlainMethod {
  public:
    PlainMethod(std::string name, uint32_t code, py::handle token, std::string parameters,
                std::string results, bool oneWay, py::handle resultClass)
        : shape_(std::make_shared<Shape>(std::move(name), code, toString16(token),
                                         std::move(parameters), std::move(results), oneWay,
                                         resultClass)) {}

    py::object call(const PyBinder& binder, const py::tuple& arguments,
                    std::optional<double> timeout) const {
        const std::chrono::milliseconds limit = timeLimit(timeout, defaultCallTimeout());
        const Parcel data = request(arguments);
        Parcel reply;
        status_t status = kOk;
        {
            py::gil_scoped_release release;
            status = shape_->oneWay
                         ? binder.binder->invoke(shape_->code, data, &reply, kInvokeOneWay)
                         : binder.binder->invokeWithin(limit, shape_->code, data, &reply, 0);
        }
        check(status);
        return shape_->oneWay ? py::none() : results(*shape_, reply);
    }

    py::object callAsync(const PyBinder& binder, const py::tuple& arguments,
                         std::optional<double> timeout) const {
        const std::chrono::milliseconds limit = timeLimit(timeout, defaultCallTimeout());
        const Parcel data = request(arguments);
        return startAsync(binder.binder, shape_->code, data, limit, shape_->oneWay,
                          [shape = shape_](Parcel& reply) -> py::object {
                              return shape->oneWay ? py::none() : results(*shape, reply);
                          });
    }

  private:
    struct Shape {
        Shape(std::string name_, uint32_t code_, String16 token_, std::string parameters_,
              std::string results_, bool oneWay_, py::handle resultClass_)
            : name(std::move(name_)),
              code(code_),
              token(std::move(token_)),
              parameters(std::move(parameters_)),
              results(std::move(results_)),
              oneWay(oneWay_),
              resultClass(resultClass_) {}
        const std::string name;
        const uint32_t code;
        const String16 token;
        const std::string parameters;  // the kinds of write_items
        const std::string results;     // the kinds of read_items
        const bool oneWay;
        const PyRef resultClass;  // of several results; may go on any thread
    };

    Parcel request(const py::tuple& arguments) const {
        const Shape& shape = *shape_;
        if (arguments.size() != shape.parameters.size())
            throw py::type_error(shape.name + "() takes " +
                                 std::to_string(shape.parameters.size()) + " arguments, " +
                                 std::to_string(arguments.size()) + " given");
        Parcel data;
        check(data.writeInterfaceToken(shape.token));
        for (size_t i = 0; i < shape.parameters.size(); ++i)
            writeItem(data, shape.parameters[i], arguments[i]);
        return data;
    }

    static py::object results(const Shape& shape, const Parcel& reply) {
        if (shape.results.empty())
            return py::none();
        const py::tuple values = readItems(reply, shape.results);
        if (values.size() == 1)
            return values[0];
        return shape.resultClass.get()(*values);
    }

    std::shared_ptr<const Shape> shape_;
};

void defineAsyncio(py::module_& m) {
    py::class_<LoopQueue, std::shared_ptr<LoopQueue>>(
        m, "_LoopQueue", "The completions of an asyncio loop's calls; velorin.aio watches it.")
        .def(py::init<>())
        .def("fileno", &LoopQueue::fd)
        .def("drain", &LoopQueue::drain)
        .def("close", &LoopQueue::close);

    py::class_<PlainMethod>(m, "_PlainMethod")
        .def(py::init<std::string, uint32_t, py::handle, std::string, std::string, bool,
                      py::handle>())
        .def("call", &PlainMethod::call)
        .def("call_async", &PlainMethod::callAsync);
}

// --- The module ------------------------------------------------------------------------------

void defineParcel(py::module_& m) {
    py::class_<PyParcel>(m, "Parcel",
                         "The message of a call: items written in order, read in order.")
        .def(py::init<>())
        .def("write_interface_token",
             [](PyParcel& self, py::handle token) {
                 check(self.writing().writeInterfaceToken(toString16(token)));
             })
        .def("write_i32",
             [](PyParcel& self, py::handle value) { writeItem(self.writing(), 'i', value); })
        .def("write_u32",
             [](PyParcel& self, py::handle value) { writeItem(self.writing(), 'I', value); })
        .def("write_i64",
             [](PyParcel& self, py::handle value) { writeItem(self.writing(), 'q', value); })
        .def("write_u64",
             [](PyParcel& self, py::handle value) { writeItem(self.writing(), 'Q', value); })
        .def("write_bool",
             [](PyParcel& self, py::handle value) { writeItem(self.writing(), 'b', value); })
        .def("write_double",
             [](PyParcel& self, double value) { check(self.writing().writeDouble(value)); })
        .def(
            "write_string",
            [](PyParcel& self, py::handle text) {
                check(text.is_none() ? self.writing().writeNullString16()
                                     : self.writing().writeString16(toString16(text)));
            },
            "A string, or None for an absent one.")
        .def(
            "write_bytes",
            [](PyParcel& self, std::optional<py::buffer> bytes) {
                if (!bytes) {
                    check(self.writing().writeNullByteArray());
                    return;
                }
                const py::buffer_info info = bytes->request();
                check(self.writing().writeByteArray(bytesOf(info)));
            },
            "A byte array with its length, or None for an absent one.")
        .def(
            "write_raw",
            [](PyParcel& self, const py::buffer& bytes) {
                const py::buffer_info info = bytes.request();
                check(self.writing().writeBytes(bytesOf(info)));
            },
            "Bytes as they stand (padded to 4), with no length.")
        .def(
            "write_fd",
            [](PyParcel& self, py::handle fd) {
                const int number =
                    py::hasattr(fd, "fileno") ? fd.attr("fileno")().cast<int>() : fd.cast<int>();
                check(self.writing().writeFileDescriptor(number));
            },
            "A duplicate of the descriptor (an int, or an object with fileno()): the original "
            "stays the caller's.")
        .def(
            "write_object",
            [](PyParcel& self, py::handle object) {
                const sp<IBinder> binder = binderOf(object);
                Parcel& parcel = self.writing();
                status_t status = kOk;
                {
                    // A remote object asks its process for a new connection: a call.
                    py::gil_scoped_release release;
                    status = parcel.writeStrongBinder(binder);
                }
                check(status);
            },
            "A velorin.Object (served from this process), a Binder or proxy, or None.")
        .def(
            "write_items",
            [](PyParcel& self, const std::string& kinds, const py::tuple& values) {
                if (kinds.size() != values.size())
                    throw py::value_error("one kind per value");
                Parcel& parcel = self.writing();
                for (size_t i = 0; i < kinds.size(); ++i)
                    writeItem(parcel, kinds[i], values[i]);
            },
            "Writes values of plain kinds (one letter each), as the single writers do.")
        .def(
            "read_items",
            [](const PyParcel& self, const std::string& kinds) {
                return readItems(self.reading(), kinds);
            },
            "Reads values of plain kinds (one letter each); optional ones past the end are None.")
        .def("begin_sized",
             [](PyParcel& self) {
                 size_t start = 0;
                 check(self.writing().beginSizedItem(&start));
                 return start;
             })
        .def("end_sized",
             [](PyParcel& self, size_t start) { check(self.writing().endSizedItem(start)); })
        .def("read_i32", [](const PyParcel& self) { return readItem(self.reading(), 'i'); })
        .def("read_u32", [](const PyParcel& self) { return readItem(self.reading(), 'I'); })
        .def("read_i64", [](const PyParcel& self) { return readItem(self.reading(), 'q'); })
        .def("read_u64", [](const PyParcel& self) { return readItem(self.reading(), 'Q'); })
        .def("read_bool", [](const PyParcel& self) { return readItem(self.reading(), 'b'); })
        .def("read_double", [](const PyParcel& self) { return readItem(self.reading(), 'd'); })
        .def("read_string", [](const PyParcel& self) { return readItem(self.reading(), 's'); })
        .def("read_optional_string",
             [](const PyParcel& self) { return readItem(self.reading(), 'S'); })
        .def("read_bytes", [](const PyParcel& self) { return readItem(self.reading(), 'y'); })
        .def("read_optional_bytes",
             [](const PyParcel& self) { return readItem(self.reading(), 'Y'); })
        .def(
            "read_fd",
            [](const PyParcel& self) {
                UniqueFd fd;
                check(self.reading().readFileDescriptor(&fd));
                return fd.release();
            },
            "Takes the descriptor: the caller owns it from then on (close it, or hand it to "
            "os.fdopen or socket.socket(fileno=...)).")
        .def("read_object",
             [](const PyParcel& self) {
                 sp<IBinder> binder;
                 check(self.reading().readStrongBinder(&binder));
                 return wrapBinder(std::move(binder));
             })
        .def(
            "read_sized",
            [](const PyParcel& self) -> py::object {
                std::optional<size_t> end;
                check(self.reading().readSizedItem(&end));
                if (!end)
                    return py::none();
                return py::int_(*end);
            },
            "Reads a sized item's size: where the item ends, or None for an absent one.")
        .def("enforce_interface_token",
             [](const PyParcel& self, py::handle token) {
                 check(self.reading().enforceInterfaceToken(toString16(token)));
             })
        .def_property_readonly("data_size",
                               [](const PyParcel& self) { return self.reading().dataSize(); })
        .def_property(
            "data_position", [](const PyParcel& self) { return self.reading().dataPosition(); },
            [](const PyParcel& self, size_t position) { self.reading().setDataPosition(position); })
        .def_property_readonly("data_available",
                               [](const PyParcel& self) { return self.reading().dataAvailable(); })
        .def_property_readonly(
            "descriptor_count",
            [](const PyParcel& self) { return self.reading().descriptorCount(); })
        .def_property_readonly("object_count",
                               [](const PyParcel& self) { return self.reading().objectCount(); })
        .def_property_readonly("error_state",
                               [](const PyParcel& self) { return self.reading().errorState(); })
        .def_property_readonly("data",
                               [](const PyParcel& self) {
                                   const std::span<const uint8_t> data = self.reading().data();
                                   return py::bytes(reinterpret_cast<const char*>(data.data()),
                                                    data.size());
                               })
        .def("clear", [](PyParcel& self) { self.writing().clear(); })
        .def("__repr__", [](const PyParcel& self) {
            return "<velorin.Parcel of " + std::to_string(self.reading().dataSize()) + " bytes>";
        });
}

void defineBinder(py::module_& m) {
    py::class_<PyBinder>(m, "Binder", "A reference to an object, here or in another process.")
        .def(
            "call",
            [](const PyBinder& self, uint32_t code, PyParcel* data, std::optional<double> timeout,
               bool oneWay) -> py::object {
                const std::chrono::milliseconds limit = timeLimit(timeout, defaultCallTimeout());
                PyParcel empty;
                PyParcel* request = data != nullptr ? data : &empty;
                const SendingScope sending(request);
                const Parcel& parcel = request->reading();
                Parcel reply;
                status_t status = kOk;
                {
                    py::gil_scoped_release release;
                    status = oneWay ? self.binder->invoke(code, parcel, &reply, kInvokeOneWay)
                                    : self.binder->invokeWithin(limit, code, parcel, &reply, 0);
                }
                check(status);
                if (oneWay)
                    return py::none();
                return py::cast(PyParcel(std::move(reply)));
            },
            py::arg("code"), py::arg("data") = nullptr, py::kw_only(),
            py::arg("timeout") = py::none(), py::arg("oneway") = false)
        .def("call_async", &callAsync,
             "call() for asyncio: an awaitable future of the reply (None for a one-way call); "
             "cancelling it cancels the call.",
             py::arg("code"), py::arg("data") = nullptr, py::kw_only(),
             py::arg("timeout") = py::none(), py::arg("oneway") = false)
        .def_property_readonly("is_alive",
                               [](const PyBinder& self) { return self.binder->isAlive(); })
        .def(
            "interface_token",
            [](const PyBinder& self, std::optional<double> timeout) {
                const std::chrono::milliseconds limit = timeLimit(timeout, tokenQueryTimeout());
                Parcel data;
                Parcel reply;
                status_t status = kOk;
                {
                    py::gil_scoped_release release;
                    status = self.binder->invokeWithin(limit, kTokenQueryCode, data, &reply, 0);
                }
                check(status);
                String16 token;
                check(reply.readString16(&token));
                return fromString16(token);
            },
            py::kw_only(), py::arg("timeout") = py::none())
        .def(
            "describe",
            [](const PyBinder& self, std::optional<double> timeout) {
                const std::chrono::milliseconds limit = timeLimit(timeout, defaultCallTimeout());
                Parcel data;
                Parcel reply;
                status_t status = kOk;
                {
                    py::gil_scoped_release release;
                    status =
                        self.binder->invokeWithin(limit, idl::kDescriptionCode, data, &reply, 0);
                }
                check(status, "the object gives no description of its interface");
                String16 text;
                check(reply.readString16(&text));
                return fromString16(text);
            },
            "The declarations of the interface file that a generated service was made from.",
            py::kw_only(), py::arg("timeout") = py::none())
        .def(
            "watch_death",
            [](const PyBinder& self, py::function callback) {
                auto observer = sp<PyDeathObserver>::make(callback);
                status_t status = kOk;
                {
                    py::gil_scoped_release release;
                    status = self.binder->watchDeath(observer);
                }
                check(status);
                return PyDeathWatch{self.binder, observer};
            },
            "Calls callback() once on the loop's thread when the object's process or "
            "connection ends; the watch returned holds the reference and cancels.")
        .def_property_readonly("serving_process",
                               [](const PyBinder& self) -> py::object {
                                   const std::optional<ServingProcess> process =
                                       self.binder->servingProcess();
                                   if (!process)
                                       return py::none();
                                   return py::make_tuple(process->pid, process->uid, process->gid);
                               })
        .def("__eq__",
             [](const PyBinder& self, py::handle other) {
                 return py::isinstance<PyBinder>(other) &&
                        other.cast<const PyBinder&>().binder == self.binder;
             })
        .def("__hash__",
             [](const PyBinder& self) { return reinterpret_cast<uintptr_t>(self.binder.get()); })
        .def("__repr__", [](const PyBinder& self) {
            return std::string("<velorin.Binder ") +
                   (dynamic_cast<LocalObject*>(self.binder.get()) != nullptr ? "local" : "remote") +
                   (self.binder->isAlive() ? "" : ", dead") + ">";
        });

    py::class_<PyDeathWatch>(m, "DeathWatch").def("cancel", [](PyDeathWatch& self) {
        status_t status = kOk;
        {
            py::gil_scoped_release release;
            status = self.binder->cancelDeathWatch(self.observer);
        }
        return status == kOk;
    });
}

// The state of a velorin.Object, or null while its __init__ has not made it: the collector may
// visit an object between its allocation and its initialisation.
PyObjectState* objectState(PyObject* self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    const py::detail::value_and_holder held = instance->get_value_and_holder();
    if (!held || !held.holder_constructed())
        return nullptr;
    return static_cast<PyObjectState*>(held.value_ptr());
}

// The collector's view of a velorin.Object: the Python object it holds while only its Python
// side holds it is a cycle it may collect; while the runtime holds it too, it is not.
int traverseObject(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    const PyObjectState* state = objectState(self);
    if (state != nullptr && state->local && state->local->strongCount() == 1 &&
        state->local->self())
        Py_VISIT(state->local->self().ptr());
    return 0;
}

int clearObject(PyObject* self) {
    PyObjectState* state = objectState(self);
    if (state != nullptr && state->local)
        state->local->forget();
    return 0;
}

void defineObject(py::module_& m) {
    py::class_<PyObjectState>(m, "_ObjectBase", py::custom_type_setup([](PyHeapTypeObject* heap) {
                                  auto* type = &heap->ht_type;
                                  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
                                  type->tp_traverse = traverseObject;
                                  type->tp_clear = clearObject;
                              }))
        .def(py::init<>())
        .def("_serve",
             [](py::object self, py::handle token) {
                 auto& state = self.cast<PyObjectState&>();
                 if (state.local)
                     raiseStatus(kInvalidOperation, "the object is served already");
                 state.local = sp<PyLocalObject>::make(toString16(token), self);
             })
        .def_property_readonly("interface_token",
                               [](const PyObjectState& state) -> py::object {
                                   if (!state.local)
                                       return py::none();
                                   return fromString16(state.local->interfaceToken());
                               })
        .def_property_readonly("binder", [](const PyObjectState& state) -> py::object {
            if (!state.local)
                raiseStatus(kInvalidOperation, "the object was not initialised");
            return wrapBinder(state.local);
        });

    py::class_<PyKeptCall>(m, "_KeptCall")
        .def("answer", [](PyKeptCall& self, status_t status, PyParcel* reply) {
            Parcel parcel = reply != nullptr ? reply->take() : Parcel();
            py::gil_scoped_release release;
            return self.call.reply(status, std::move(parcel)) == kOk;
        });

    py::class_<Call>(m, "Call", "Who made the call a handler answers, as the kernel tells.")
        .def_readonly("pid", &Call::pid)
        .def_readonly("uid", &Call::uid)
        .def_readonly("gid", &Call::gid)
        .def_readonly("oneway", &Call::oneWay)
        .def_readonly("descriptors", &Call::descriptors)
        .def("__repr__", [](const Call& call) {
            return "<velorin.Call pid=" + std::to_string(call.pid) +
                   " uid=" + std::to_string(call.uid) + " gid=" + std::to_string(call.gid) + ">";
        });
    m.def(
        "current_call",
        []() -> py::object {
            if (currentCall == nullptr)
                return py::none();
            const CallContext& context = *currentCall;
            return py::cast(Call{context.caller.pid, context.caller.uid, context.caller.gid,
                                 (context.flags & kInvokeOneWay) != 0,
                                 context.descriptorsReceived});
        },
        "The call that the handler running on this thread answers, or None.");
}

// The object registered under `name`, or null; raises when the service manager gave no answer.
sp<IBinder> findService(const PyServiceManager& self, py::handle name) {
    const String16 text = toString16(name);
    status_t status = kOk;
    sp<IBinder> binder;
    {
        py::gil_scoped_release release;
        binder = self.manager->findService(text, &status);
    }
    check(status);
    return binder;
}

void defineServiceManager(py::module_& m) {
    py::class_<PyServiceManager>(m, "ServiceManager", "The registry of named services.")
        .def("list",
             [](const PyServiceManager& self) {
                 status_t status = kOk;
                 Vector<String16> names;
                 {
                     py::gil_scoped_release release;
                     names = self.manager->enumerateServices(&status);
                 }
                 check(status);
                 py::list list;
                 for (const String16& name : names)
                     list.append(fromString16(name));
                 return list;
             })
        .def("find", [](const PyServiceManager& self,
                        py::handle name) { return wrapBinder(findService(self, name)); })
        .def(
            "check",
            [](const PyServiceManager& self, py::handle name) {
                return findService(self, name) != nullptr;
            },
            "Whether a service is registered under the name (as `service check` tells).")
        .def("find_all",
             [](const PyServiceManager& self, const py::iterable& names) {
                 Vector<String16> texts;
                 for (py::handle name : names)
                     texts.add(toString16(name));
                 Vector<sp<IBinder>> found;
                 {
                     py::gil_scoped_release release;
                     found = self.manager->findServices(texts);
                 }
                 py::list list;
                 for (const sp<IBinder>& binder : found)
                     list.append(wrapBinder(binder));
                 return list;
             })
        .def("register",
             [](const PyServiceManager& self, py::handle name, py::handle object) {
                 const String16 text = toString16(name);
                 if (!py::isinstance<PyObjectState>(object))
                     throw py::type_error("only a velorin.Object of this process is registered");
                 const sp<IBinder> binder = binderOf(object);
                 status_t status = kOk;
                 {
                     py::gil_scoped_release release;
                     status = self.manager->registerService(text, binder);
                 }
                 check(status);
             })
        .def(
            "wait_for",
            [](const PyServiceManager& self, py::handle name, double timeout) {
                const String16 text = toString16(name);
                const std::chrono::milliseconds limit = timeLimit(timeout, kNoTimeLimit);
                status_t status = kOk;
                sp<IBinder> binder;
                {
                    py::gil_scoped_release release;
                    binder = self.manager->waitForService(
                        text, limit == kNoTimeLimit ? kMaxCallTimeout : limit, &status);
                }
                check(status);
                if (!binder)
                    raiseStatus(kNameNotFound);
                return wrapBinder(std::move(binder));
            },
            py::arg("name"), py::arg("timeout"))
        .def("watch", [](const PyServiceManager& self, py::handle name, py::function callback) {
            const String16 text = toString16(name);
            auto observer = sp<PyNameObserver>::make(callback);
            status_t status = kOk;
            {
                py::gil_scoped_release release;
                status = self.manager->watchName(text, observer);
            }
            check(status);
            return PyNameWatch{self.manager, text, observer};
        });

    py::class_<PyNameWatch>(m, "NameWatch").def("cancel", [](PyNameWatch& self) {
        status_t status = kOk;
        {
            py::gil_scoped_release release;
            status = self.manager->cancelNameWatch(self.name, self.observer);
        }
        return status == kOk;
    });

    m.def("default_service_manager", []() {
        sp<ServiceManager> manager;
        {
            py::gil_scoped_release release;
            manager = defaultServiceManager();
        }
        return wrapManager(std::move(manager));
    });
    m.def("connect_service_manager", [](const std::string& path) {
        sp<ServiceManager> manager;
        {
            py::gil_scoped_release release;
            manager = connectServiceManager(path.c_str());
        }
        return wrapManager(std::move(manager));
    });
    m.def("wait_for_service_manager", [](double timeout) {
        const std::chrono::milliseconds limit = timeLimit(timeout, kNoTimeLimit);
        sp<ServiceManager> manager;
        {
            py::gil_scoped_release release;
            manager = waitForServiceManager(limit == kNoTimeLimit ? kMaxCallTimeout : limit);
        }
        return wrapManager(std::move(manager));
    });
}

// The service loop on a thread of the package's own, for a script that serves while it goes on
// with other things (the runtime starts its own loop thread only once an object is passed or a
// watch is made, never for a registration alone).
std::mutex backgroundMutex;
std::thread* backgroundLoop = nullptr;  // never freed: it may run until the process ends

void serveInBackground() {
    std::lock_guard lock(backgroundMutex);
    if (backgroundLoop != nullptr)
        return;
    backgroundLoop = new std::thread([] { (void)joinServiceLoop(false); });
}

// At the interpreter's end: no more Python code on the runtime's threads, and the loop of
// serveInBackground stopped, so that no handler is running as the interpreter goes.
void endInterpreter() {
    interpreterEnding.store(true);
    std::lock_guard lock(backgroundMutex);
    if (backgroundLoop != nullptr) {
        py::gil_scoped_release release;
        stopServiceLoop();
        backgroundLoop->join();
        delete std::exchange(backgroundLoop, nullptr);
    }
}

void defineLoop(py::module_& m) {
    m.def("serve_in_background", &serveInBackground,
          "Serves the process's objects on a thread of its own, until the interpreter ends.");
    m.def("_end_interpreter", &endInterpreter);
    m.def("set_handler_threads", [](size_t count) { check(setHandlerThreads(count)); });
    m.def("set_max_connections_per_user", [](size_t count) { setMaxConnectionsPerUser(count); });
    m.def("catch_termination_signals", [] { catchTerminationSignals(); });
    m.def(
        "join_service_loop",
        [](bool handleSignals) {
            int result = 0;
            {
                py::gil_scoped_release release;
                result = joinServiceLoop(handleSignals);
            }
            return result;
        },
        py::arg("handle_signals") = true);
    m.def("stop_service_loop", [] { stopServiceLoop(); });
    // The service loop on asyncio's (velorin.aio.use_loop): this thread runs it from now on.
    m.def("_use_application_loop", [] {
        status_t status = kOk;
        {
            py::gil_scoped_release release;
            status = useApplicationLoop();
        }
        check(status, "another thread runs the service loop");
        return serviceLoopDescriptor();
    });
    m.def("_dispatch_service_loop", [] {
        py::gil_scoped_release release;  // handlers and completions take it again
        return dispatchServiceLoop();
    });
    m.def("_service_loop_timeout", [] { return serviceLoopTimeout(); });
    m.def("notify_ready", [] { notifyReady(); });
    m.def("status_name", [](status_t status) { return std::string(statusName(status)); });
    m.def("default_call_timeout",
          [] { return static_cast<double>(defaultCallTimeout().count()) / 1000.0; });
    m.def("parse_interface", &parseInterface, py::arg("text"), py::arg("path") = "<description>");
    m.attr("DESCRIPTION_CODE") = idl::kDescriptionCode;
    m.attr("TOKEN_QUERY_CODE") = kTokenQueryCode;
    m.attr("MAX_DESCRIPTORS") = Parcel::kMaxDescriptors;
    m.attr("MAX_DATA_BYTES") = Parcel::kMaxDataBytes;
}

}  // namespace
}  // namespace velorin::python

PYBIND11_MODULE(_velorin, m) {
    using namespace velorin::python;
    m.doc() = "libvelorin for Python; use the package velorin.";
    defineParcel(m);
    defineAsyncio(m);
    defineBinder(m);
    defineObject(m);
    defineServiceManager(m);
    defineLoop(m);
}
