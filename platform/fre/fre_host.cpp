#include "platform/fre/fre_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace kv::fre {

namespace {

constexpr std::string_view kVectorPrefix = "Vector.<";
constexpr std::string_view kByteArrayClass = "flash.utils.ByteArray";
// A handle holds its call's serial above its index, so one call has room for at most
// 2^24 - 1 handles.
constexpr unsigned kIndexBits = 24;
constexpr std::size_t kMaxHandles = (std::size_t{1} << kIndexBits) - 1;

ValuePtr make(Kind kind) {
  auto v = std::make_shared<Value>();
  v->kind = kind;
  return v;
}

}  // namespace

ValuePtr boolean(bool value) {
  auto v = make(Kind::boolean);
  v->boolean = value;
  return v;
}

ValuePtr number(double value) {
  auto v = make(Kind::number);
  v->number = value;
  return v;
}

ValuePtr string(std::string_view text) {
  auto v = make(Kind::string);
  v->text = text;
  return v;
}

ValuePtr object(std::map<std::string, ValuePtr, std::less<>> properties) {
  auto v = make(Kind::object);
  v->class_name = "Object";
  v->properties = std::move(properties);
  return v;
}

ValuePtr array(std::vector<ValuePtr> elements) {
  auto v = make(Kind::array);
  v->elements = std::move(elements);
  return v;
}

ValuePtr vector(std::string element_type, std::vector<ValuePtr> elements, bool fixed) {
  auto v = make(Kind::vector);
  v->class_name = std::move(element_type);
  v->elements = std::move(elements);
  v->fixed = fixed;
  return v;
}

ValuePtr bytes(std::span<const std::uint8_t> data) {
  auto v = make(Kind::bytearray);
  v->bytes.assign(data.begin(), data.end());
  return v;
}

ValuePtr instance(std::string class_name, std::vector<ValuePtr> args) {
  auto v = make(Kind::object);
  v->class_name = std::move(class_name);
  v->args = std::move(args);
  return v;
}

bool is_int(const ValuePtr& value, std::int64_t expected) {
  return value && value->kind == Kind::number && value->number == static_cast<double>(expected);
}

bool is_string(const ValuePtr& value, std::string_view expected) {
  return value && value->kind == Kind::string && value->text == expected;
}

ValuePtr arg(const ValuePtr& instance_value, std::size_t index) {
  if (!instance_value || index >= instance_value->args.size()) return nullptr;
  return instance_value->args[index];
}

ValuePtr prop(const ValuePtr& object_value, std::string_view name) {
  if (!object_value) return nullptr;
  const auto it = object_value->properties.find(name);
  return it == object_value->properties.end() ? nullptr : it->second;
}

struct Context {
  std::deque<StatusEvent> events;
  std::vector<FRENamedFunction> table;
};

struct Host::Impl {
  // Class full name -> accepted parameter lists.
  std::map<std::string, std::vector<std::vector<std::string>>, std::less<>> classes;

  // The open scope: only its thread touches the fields below scope_thread.
  std::atomic<std::thread::id> scope_thread{};
  std::uint64_t serial = 0;
  std::vector<ValuePtr> handles;
  std::size_t handle_limit = kMaxHandles;
  int acquired = 0;

  mutable std::mutex ctx_mutex;  // contexts and their events
  std::condition_variable ctx_cv;
  std::map<FREContext, std::unique_ptr<Context>> contexts;

  void* library = nullptr;
  void* ext_data = nullptr;
  fre_context_init_fn ctx_init = nullptr;
  fre_context_fin_fn ctx_fin = nullptr;
  fre_extension_fin_fn ext_fin = nullptr;

  mutable std::mutex fault_mutex;
  std::vector<std::string> faults;

  void fault(std::string text) {
    const std::lock_guard lock(fault_mutex);
    faults.push_back(std::move(text));
  }

  // false (and NULL) when the call already holds as many handles as it may.
  bool encode(const ValuePtr& value, FREObject* out) {
    *out = nullptr;
    if (!value) return true;
    if (handles.size() >= handle_limit) {
      fault("more than " + std::to_string(handle_limit) + " handles in one call");
      return false;
    }
    handles.push_back(value);
    const std::uint64_t raw = (serial << kIndexBits) | handles.size();
    *out = reinterpret_cast<FREObject>(static_cast<std::uintptr_t>(raw));
    return true;
  }

  fre_status decode(FREObject handle, ValuePtr* out, const char* call) {
    *out = nullptr;
    if (handle == nullptr) return FRE_STATUS_OK;
    const auto raw = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
    const std::uint64_t index = raw & ((1u << kIndexBits) - 1);
    if ((raw >> kIndexBits) != serial || index == 0 || index > handles.size()) {
      fault(std::string(call) + ": handle not from the current call");
      return FRE_STATUS_STALE_HANDLE;
    }
    *out = handles[index - 1];
    return FRE_STATUS_OK;
  }

  bool class_accepts(std::string_view name, std::size_t argc,
                     const std::vector<std::string>** params) const {
    const auto it = classes.find(name);
    if (it == classes.end()) return false;
    for (const auto& list : it->second) {
      if (list.size() == argc) {
        *params = &list;
        return true;
      }
    }
    *params = nullptr;
    return true;
  }

  // Whether a vector of `type` may hold `value`.
  bool vector_accepts(const std::string& type, const ValuePtr& value) const {
    if (type == "Object" || type == "*") return true;
    if (!value) return type != "int" && type != "uint" && type != "Number" && type != "Boolean";
    if (type == "String") return value->kind == Kind::string;
    if (type == "int" || type == "uint" || type == "Number") return value->kind == Kind::number;
    if (type == "Boolean") return value->kind == Kind::boolean;
    return value->kind == Kind::object && value->class_name == type;
  }

  bool known_type(std::string_view type) const {
    static constexpr std::string_view builtin[] = {"Object", "*",      "String", "int",
                                                   "uint",   "Number", "Boolean"};
    for (const auto b : builtin) {
      if (type == b) return true;
    }
    return classes.contains(type);
  }

  Context* find_context(FREContext ctx) {
    const auto it = contexts.find(ctx);
    return it == contexts.end() ? nullptr : it->second.get();
  }
};

namespace {

std::atomic<Host::Impl*> g_current{nullptr};

// Every call but the status-event one passes here: the current host, on the scope's
// thread, with no byte array acquired (unless the call is the release).
Host::Impl* gate(const char* call, fre_status* result, bool while_acquired = false) {
  Host::Impl* impl = g_current.load();
  if (impl == nullptr) {
    *result = FRE_STATUS_WRONG_THREAD;
    return nullptr;
  }
  if (impl->scope_thread.load() != std::this_thread::get_id()) {
    impl->fault(std::string(call) + ": called outside a call on the runtime's thread");
    *result = FRE_STATUS_WRONG_THREAD;
    return nullptr;
  }
  if (impl->acquired > 0 && !while_acquired) {
    impl->fault(std::string(call) + ": called while a byte array is acquired");
    *result = FRE_STATUS_ACQUIRED;
    return nullptr;
  }
  *result = FRE_STATUS_OK;
  return impl;
}

bool as_length(const ValuePtr& v, std::uint32_t* out) {
  if (!v || v->kind != Kind::number || v->number < 0 || v->number > 4294967295.0 ||
      std::floor(v->number) != v->number) {
    return false;
  }
  *out = static_cast<std::uint32_t>(v->number);
  return true;
}

fre_status new_object(Host::Impl* impl, std::string_view name, const std::vector<ValuePtr>& args,
                      ValuePtr* out) {
  if (name == "Object") {
    if (!args.empty()) return FRE_STATUS_REFUSED;
    *out = object();
    return FRE_STATUS_OK;
  }
  if (name == "Array") {
    std::uint32_t length = 0;
    if (args.size() == 1 && args[0] && args[0]->kind == Kind::number) {
      if (!as_length(args[0], &length)) return FRE_STATUS_REFUSED;
      *out = array(std::vector<ValuePtr>(length));
    } else {
      *out = array(args);
    }
    return FRE_STATUS_OK;
  }
  if (name == kByteArrayClass) {
    if (!args.empty()) return FRE_STATUS_REFUSED;
    *out = bytes({});
    return FRE_STATUS_OK;
  }
  if (name.starts_with(kVectorPrefix) && name.ends_with(">")) {
    const std::string type(
        name.substr(kVectorPrefix.size(), name.size() - kVectorPrefix.size() - 1));
    if (!impl->known_type(type)) return FRE_STATUS_NO_NAME;
    std::uint32_t length = 0;
    bool fixed = false;
    if (args.size() > 2) return FRE_STATUS_REFUSED;
    if (!args.empty() && !as_length(args[0], &length)) return FRE_STATUS_REFUSED;
    if (args.size() == 2) {
      if (!args[1] || args[1]->kind != Kind::boolean) return FRE_STATUS_REFUSED;
      fixed = args[1]->boolean;
    }
    *out = vector(type, std::vector<ValuePtr>(length), fixed);
    return FRE_STATUS_OK;
  }
  const std::vector<std::string>* params = nullptr;
  if (!impl->class_accepts(name, args.size(), &params)) return FRE_STATUS_NO_NAME;
  if (params == nullptr) {
    impl->fault(std::string(name) + ": constructor given " + std::to_string(args.size()) +
                " arguments");
    return FRE_STATUS_REFUSED;
  }
  auto v = instance(std::string(name), args);
  for (std::size_t i = 0; i < params->size(); ++i) v->properties[(*params)[i]] = args[i];
  *out = std::move(v);
  return FRE_STATUS_OK;
}

}  // namespace

Host::Host() : impl_(std::make_unique<Impl>()) {
  Impl* expected = nullptr;
  if (!g_current.compare_exchange_strong(expected, impl_.get()))
    std::abort();  // one host at a time
}

Host::~Host() {
  std::vector<FREContext> open;
  {
    const std::lock_guard lock(impl_->ctx_mutex);
    for (const auto& [ctx, c] : impl_->contexts) {
      if (!c->table.empty()) open.push_back(ctx);
    }
  }
  for (FREContext ctx : open) close_context(ctx);
  if (impl_->library != nullptr) {
    if (impl_->ext_fin != nullptr) impl_->ext_fin(impl_->ext_data);
    dlclose(impl_->library);
  }
  g_current.store(nullptr);
}

void Host::set_handle_limit(std::size_t limit) {
  impl_->handle_limit = std::min(limit, kMaxHandles);
}

void Host::register_class(std::string full_name, std::vector<std::string> parameters) {
  impl_->classes[std::move(full_name)].push_back(std::move(parameters));
}

Host::Scope::Scope(Host& host) : host_(host) {
  Impl& impl = *host_.impl_;
  std::thread::id none{};
  if (!impl.scope_thread.compare_exchange_strong(none, std::this_thread::get_id())) std::abort();
  ++impl.serial;
  impl.handles.clear();
  impl.acquired = 0;
}

Host::Scope::~Scope() {
  Impl& impl = *host_.impl_;
  if (impl.acquired > 0) {
    impl.fault("a byte array was still acquired when the call ended");
    for (const auto& v : impl.handles) v->acquired = false;
  }
  impl.acquired = 0;
  impl.handles.clear();
  impl.scope_thread.store(std::thread::id{});
}

FREObject Host::Scope::handle(const ValuePtr& value) {
  FREObject out = nullptr;
  host_.impl_->encode(value, &out);
  return out;
}

ValuePtr Host::Scope::value(FREObject handle) const {
  ValuePtr out;
  host_.impl_->decode(handle, &out, "Scope::value");
  return out;
}

std::size_t Host::Scope::handle_count() const { return host_.impl_->handles.size(); }

FREContext Host::new_context() {
  auto c = std::make_unique<Context>();
  FREContext ctx = c.get();
  const std::lock_guard lock(impl_->ctx_mutex);
  impl_->contexts.emplace(ctx, std::move(c));
  return ctx;
}

void Host::delete_context(FREContext ctx) {
  const std::lock_guard lock(impl_->ctx_mutex);
  impl_->contexts.erase(ctx);
}

std::optional<StatusEvent> Host::wait_status(FREContext ctx, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->ctx_mutex);
  const bool ready = impl_->ctx_cv.wait_for(lock, limit, [&] {
    Context* c = impl_->find_context(ctx);
    return c == nullptr || !c->events.empty();
  });
  Context* c = impl_->find_context(ctx);
  if (!ready || c == nullptr) return std::nullopt;
  StatusEvent e = std::move(c->events.front());
  c->events.pop_front();
  return e;
}

std::vector<StatusEvent> Host::take_status(FREContext ctx) {
  const std::lock_guard lock(impl_->ctx_mutex);
  Context* c = impl_->find_context(ctx);
  if (c == nullptr) return {};
  std::vector<StatusEvent> out(c->events.begin(), c->events.end());
  c->events.clear();
  return out;
}

bool Host::load(const std::string& path, std::string* error, const std::string& initializer,
                const std::string& finalizer) {
  auto fail = [&](std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
  };
  if (impl_->library != nullptr) return fail("an extension is already loaded");
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return fail(dlerror());
  auto init = reinterpret_cast<fre_extension_init_fn>(dlsym(library, initializer.c_str()));
  if (init == nullptr) {
    dlclose(library);
    return fail("no initialiser " + initializer);
  }
  impl_->library = library;
  impl_->ext_fin = reinterpret_cast<fre_extension_fin_fn>(dlsym(library, finalizer.c_str()));
  init(&impl_->ext_data, &impl_->ctx_init, &impl_->ctx_fin);
  if (impl_->ctx_init == nullptr) return fail("the initialiser gave no context initialiser");
  return true;
}

FREContext Host::open_context(const std::string& type) {
  if (impl_->ctx_init == nullptr) return nullptr;
  FREContext ctx = new_context();
  std::uint32_t count = 0;
  const FRENamedFunction* table = nullptr;
  {
    Scope scope(*this);
    impl_->ctx_init(impl_->ext_data, reinterpret_cast<const std::uint8_t*>(type.c_str()), ctx,
                    &count, &table);
  }
  const std::lock_guard lock(impl_->ctx_mutex);
  Context* c = impl_->find_context(ctx);
  if (table != nullptr) c->table.assign(table, table + count);
  return ctx;
}

void Host::close_context(FREContext ctx) {
  if (impl_->ctx_fin != nullptr) {
    Scope scope(*this);
    impl_->ctx_fin(ctx);
  }
  delete_context(ctx);
}

std::vector<FRENamedFunction> Host::functions(FREContext ctx) const {
  const std::lock_guard lock(impl_->ctx_mutex);
  Context* c = impl_->find_context(ctx);
  return c == nullptr ? std::vector<FRENamedFunction>{} : c->table;
}

std::optional<ValuePtr> Host::call(FREContext ctx, std::string_view name,
                                   std::vector<ValuePtr> args) {
  std::optional<FRENamedFunction> found;
  for (const auto& f : functions(ctx)) {
    if (f.name != nullptr && name == reinterpret_cast<const char*>(f.name)) found = f;
  }
  if (!found || found->call == nullptr) return std::nullopt;
  Scope scope(*this);
  std::vector<FREObject> argv;
  argv.reserve(args.size());
  for (const auto& a : args) argv.push_back(scope.handle(a));
  FREObject result =
      found->call(ctx, found->data, static_cast<std::uint32_t>(argv.size()), argv.data());
  return scope.value(result);
}

std::optional<Host::Pumped> Host::pump(FREContext ctx, std::chrono::milliseconds limit) {
  auto status = wait_status(ctx, limit);
  if (!status) return std::nullopt;
  auto result = call(ctx, "ane_ui_callback");
  if (!result) return std::nullopt;
  return Pumped{std::move(*status), std::move(*result)};
}

std::vector<std::string> Host::faults() const {
  const std::lock_guard lock(impl_->fault_mutex);
  return impl_->faults;
}

void Host::clear_faults() {
  const std::lock_guard lock(impl_->fault_mutex);
  impl_->faults.clear();
}

}  // namespace kv::fre

using kv::fre::as_length;
using kv::fre::gate;
using kv::fre::Host;
using kv::fre::Kind;
using kv::fre::ValuePtr;

namespace {

const char* text_of(const std::uint8_t* s) { return reinterpret_cast<const char*>(s); }

// Resolves a handle that must name a value (not null) of the given kind.
fre_status value_of(Host::Impl* impl, FREObject handle, Kind kind, ValuePtr* out,
                    const char* call) {
  const fre_status r = impl->decode(handle, out, call);
  if (r != FRE_STATUS_OK) return r;
  if (!*out || (*out)->kind != kind) return FRE_STATUS_WRONG_KIND;
  return FRE_STATUS_OK;
}

fre_status list_of(Host::Impl* impl, FREObject handle, ValuePtr* out, const char* call) {
  const fre_status r = impl->decode(handle, out, call);
  if (r != FRE_STATUS_OK) return r;
  if (!*out || ((*out)->kind != Kind::array && (*out)->kind != Kind::vector))
    return FRE_STATUS_WRONG_KIND;
  return FRE_STATUS_OK;
}

// The opening of the calls that read one value of one kind: the gate, the caller's own
// argument check, then the handle's value.
fre_status read_value(const char* call, bool arguments_ok, FREObject handle, Kind kind,
                      ValuePtr* out) {
  fre_status r;
  Host::Impl* impl = gate(call, &r);
  if (impl == nullptr) return r;
  if (!arguments_ok) return FRE_STATUS_BAD_ARGUMENT;
  return value_of(impl, handle, kind, out, call);
}

fre_status give(Host::Impl* impl, const ValuePtr& v, FREObject* object) {
  if (object == nullptr) return FRE_STATUS_BAD_ARGUMENT;
  return impl->encode(v, object) ? FRE_STATUS_OK : FRE_STATUS_NO_MEMORY;
}

}  // namespace

extern "C" {

fre_status FREGetObjectType(FREObject object, fre_kind* kind_out) {
  fre_status r;
  Host::Impl* impl = gate(__func__, &r);
  if (impl == nullptr) return r;
  if (kind_out == nullptr) return FRE_STATUS_BAD_ARGUMENT;
  ValuePtr v;
  if ((r = impl->decode(object, &v, __func__)) != FRE_STATUS_OK) return r;
  if (!v) {
    *kind_out = FRE_KIND_NULL;
    return FRE_STATUS_OK;
  }
  // In the order of Kind.
  static constexpr fre_kind kKinds[] = {FRE_KIND_BOOLEAN, FRE_KIND_NUMBER, FRE_KIND_STRING,
                                        FRE_KIND_OBJECT,  FRE_KIND_ARRAY,  FRE_KIND_VECTOR,
                                        FRE_KIND_BYTES};
  *kind_out = kKinds[static_cast<int>(v->kind)];
  return FRE_STATUS_OK;
}

fre_status FREGetObjectAsInt32(FREObject object, int32_t* value_out) {
  ValuePtr v;
  const fre_status r = read_value(__func__, value_out != nullptr, object, Kind::number, &v);
  if (r != FRE_STATUS_OK) return r;
  if (std::floor(v->number) != v->number || v->number < std::numeric_limits<int32_t>::min() ||
      v->number > std::numeric_limits<int32_t>::max()) {
    return FRE_STATUS_WRONG_KIND;
  }
  *value_out = static_cast<int32_t>(v->number);
  return FRE_STATUS_OK;
}

fre_status FREGetObjectAsUint32(FREObject object, uint32_t* value_out) {
  ValuePtr v;
  const fre_status r = read_value(__func__, value_out != nullptr, object, Kind::number, &v);
  if (r != FRE_STATUS_OK) return r;
  if (!as_length(v, value_out)) return FRE_STATUS_WRONG_KIND;
  return FRE_STATUS_OK;
}

fre_status FREGetObjectAsUTF8(FREObject object, uint32_t* length_out, const uint8_t** text_out) {
  ValuePtr v;
  const fre_status r =
      read_value(__func__, length_out != nullptr && text_out != nullptr, object, Kind::string, &v);
  if (r != FRE_STATUS_OK) return r;
  *length_out = static_cast<uint32_t>(v->text.size());
  *text_out = reinterpret_cast<const uint8_t*>(v->text.c_str());
  return FRE_STATUS_OK;
}

fre_status FRENewObjectFromInt32(int32_t value, FREObject* object_out) {
  fre_status r;
  Host::Impl* impl = gate(__func__, &r);
  return impl == nullptr ? r : give(impl, kv::fre::number(value), object_out);
}

fre_status FRENewObjectFromUint32(uint32_t value, FREObject* object_out) {
  fre_status r;
  Host::Impl* impl = gate(__func__, &r);
  return impl == nullptr ? r : give(impl, kv::fre::number(value), object_out);
}

fre_status FRENewObjectFromBool(uint32_t value, FREObject* object_out) {
  fre_status r;
  Host::Impl* impl = gate(__func__, &r);
  return impl == nullptr ? r : give(impl, kv::fre::boolean(value != 0), object_out);
}

fre_status FRENewObjectFromUTF8(uint32_t length, const uint8_t* text, FREObject* object_out) {
  fre_status r;
  Host::Impl* impl = gate(__func__, &r);
  if (impl == nullptr) return r;
  if (text == nullptr && length > 0) return FRE_STATUS_BAD_ARGUMENT;
  const std::string_view view =
      text == nullptr ? std::string_view() : std::string_view(text_of(text), length);
  return give(impl, kv::fre::string(view), object_out);
}

fre_status FRENewObject(const uint8_t* class_name, uint32_t argc, FREObject argv[],
                        FREObject* object_out, FREObject* exception_out) {
  fre_status r;
  Host::Impl* impl = gate(__func__, &r);
  if (impl == nullptr) return r;
  if (exception_out != nullptr) *exception_out = nullptr;
  if (class_name == nullptr || object_out == nullptr || (argc > 0 && argv == nullptr))
    return FRE_STATUS_BAD_ARGUMENT;
  std::vector<ValuePtr> args(argc);
  for (uint32_t i = 0; i < argc; ++i) {
    if ((r = impl->decode(argv[i], &args[i], __func__)) != FRE_STATUS_OK) return r;
  }
  ValuePtr made;
  if ((r = kv::fre::new_object(impl, text_of(class_name), args, &made)) != FRE_STATUS_OK) return r;
  return give(impl, made, object_out);
}

fre_status FREGetObjectProperty(FREObject object, const uint8_t* name, FREObject* value_out,
                                FREObject* exception_out) {
  fre_status r;
  Host::Impl* impl = gate(__func__, &r);
  if (impl == nullptr) return r;
  if (exception_out != nullptr) *exception_out = nullptr;
  if (name == nullptr || value_out == nullptr) return FRE_STATUS_BAD_ARGUMENT;
  *value_out = nullptr;
  ValuePtr v;
  if ((r = impl->decode(object, &v, __func__)) != FRE_STATUS_OK) return r;
  if (!v) return FRE_STATUS_WRONG_KIND;
  const std::string_view key = text_of(name);
  if (key == "length") {
    if (v->kind == Kind::array || v->kind == Kind::vector) {
      return give(impl, kv::fre::number(static_cast<double>(v->elements.size())), value_out);
    }
    if (v->kind == Kind::bytearray) {
      return give(impl, kv::fre::number(static_cast<double>(v->bytes.size())), value_out);
    }
  }
  if (v->kind != Kind::object) return FRE_STATUS_NO_NAME;
  const auto it = v->properties.find(key);
  if (it == v->properties.end()) return FRE_STATUS_NO_NAME;
  return give(impl, it->second, value_out);
}

fre_status FRESetObjectProperty(FREObject object, const uint8_t* name, FREObject value,
                                FREObject* exception_out) {
  fre_status r;
  Host::Impl* impl = gate(__func__, &r);
  if (impl == nullptr) return r;
  if (exception_out != nullptr) *exception_out = nullptr;
  if (name == nullptr) return FRE_STATUS_BAD_ARGUMENT;
  ValuePtr target;
  ValuePtr assigned;
  if ((r = impl->decode(object, &target, __func__)) != FRE_STATUS_OK) return r;
  if ((r = impl->decode(value, &assigned, __func__)) != FRE_STATUS_OK) return r;
  if (!target) return FRE_STATUS_WRONG_KIND;
  const std::string key = text_of(name);
  if (key == "length" && target->kind != Kind::object) {
    std::uint32_t length = 0;
    if (!as_length(assigned, &length)) return FRE_STATUS_WRONG_KIND;
    if (target->kind == Kind::bytearray) {
      target->bytes.resize(length, 0);
    } else if (target->kind == Kind::array || (target->kind == Kind::vector && !target->fixed)) {
      target->elements.resize(length);
    } else if (target->kind == Kind::vector) {
      return FRE_STATUS_FIXED_LENGTH;
    } else {
      return FRE_STATUS_WRONG_KIND;
    }
    return FRE_STATUS_OK;
  }
  if (target->kind != Kind::object) return FRE_STATUS_NO_NAME;
  // Instances of the mapping classes are sealed: only their constructor's names exist.
  if (target->class_name != "Object" && !target->properties.contains(key))
    return FRE_STATUS_NO_NAME;
  target->properties[key] = assigned;
  return FRE_STATUS_OK;
}

fre_status FREGetArrayLength(FREObject list, uint32_t* length_out) {
  fre_status r;
  Host::Impl* impl = gate(__func__, &r);
  if (impl == nullptr) return r;
  if (length_out == nullptr) return FRE_STATUS_BAD_ARGUMENT;
  ValuePtr v;
  if ((r = list_of(impl, list, &v, __func__)) != FRE_STATUS_OK) return r;
  *length_out = static_cast<uint32_t>(v->elements.size());
  return FRE_STATUS_OK;
}

fre_status FRESetArrayLength(FREObject list, uint32_t length) {
  fre_status r;
  Host::Impl* impl = gate(__func__, &r);
  if (impl == nullptr) return r;
  ValuePtr v;
  if ((r = list_of(impl, list, &v, __func__)) != FRE_STATUS_OK) return r;
  if (v->kind == Kind::vector && v->fixed) return FRE_STATUS_FIXED_LENGTH;
  v->elements.resize(length);
  return FRE_STATUS_OK;
}

fre_status FREGetArrayElementAt(FREObject list, uint32_t index, FREObject* element_out) {
  fre_status r;
  Host::Impl* impl = gate(__func__, &r);
  if (impl == nullptr) return r;
  if (element_out == nullptr) return FRE_STATUS_BAD_ARGUMENT;
  *element_out = nullptr;
  ValuePtr v;
  if ((r = list_of(impl, list, &v, __func__)) != FRE_STATUS_OK) return r;
  if (index >= v->elements.size()) return FRE_STATUS_BAD_ARGUMENT;
  return give(impl, v->elements[index], element_out);
}

fre_status FRESetArrayElementAt(FREObject list, uint32_t index, FREObject element) {
  fre_status r;
  Host::Impl* impl = gate(__func__, &r);
  if (impl == nullptr) return r;
  ValuePtr target;
  ValuePtr value;
  if ((r = list_of(impl, list, &target, __func__)) != FRE_STATUS_OK) return r;
  if ((r = impl->decode(element, &value, __func__)) != FRE_STATUS_OK) return r;
  if (target->kind == Kind::vector) {
    if (!impl->vector_accepts(target->class_name, value)) return FRE_STATUS_WRONG_KIND;
    if (index > target->elements.size() || (target->fixed && index == target->elements.size())) {
      return FRE_STATUS_BAD_ARGUMENT;
    }
  }
  if (index >= target->elements.size())
    target->elements.resize(static_cast<std::size_t>(index) + 1);
  target->elements[index] = value;
  return FRE_STATUS_OK;
}

fre_status FREAcquireByteArray(FREObject object, fre_byte_view* view_out) {
  fre_status r;
  Host::Impl* impl = gate(__func__, &r);
  if (impl == nullptr) return r;
  if (view_out == nullptr) return FRE_STATUS_BAD_ARGUMENT;
  ValuePtr v;
  if ((r = value_of(impl, object, Kind::bytearray, &v, __func__)) != FRE_STATUS_OK) return r;
  if (v->acquired) return FRE_STATUS_ACQUIRED;
  v->acquired = true;
  ++impl->acquired;
  view_out->size = static_cast<uint32_t>(v->bytes.size());
  view_out->data = v->bytes.data();
  return FRE_STATUS_OK;
}

fre_status FREReleaseByteArray(FREObject object) {
  fre_status r;
  Host::Impl* impl = gate(__func__, &r, true);
  if (impl == nullptr) return r;
  ValuePtr v;
  if ((r = value_of(impl, object, Kind::bytearray, &v, __func__)) != FRE_STATUS_OK) return r;
  if (!v->acquired) {
    impl->fault("FREReleaseByteArray: the byte array was not acquired");
    return FRE_STATUS_ACQUIRED;
  }
  v->acquired = false;
  --impl->acquired;
  return FRE_STATUS_OK;
}

fre_status FREDispatchStatusEventAsync(FREContext ctx, const uint8_t* code, const uint8_t* level) {
  Host::Impl* impl = kv::fre::g_current.load();
  if (impl == nullptr) return FRE_STATUS_WRONG_THREAD;
  if (code == nullptr || level == nullptr) return FRE_STATUS_BAD_ARGUMENT;
  {
    const std::lock_guard lock(impl->ctx_mutex);
    kv::fre::Context* c = impl->find_context(ctx);
    if (c == nullptr) return FRE_STATUS_BAD_ARGUMENT;
    c->events.push_back({text_of(code), text_of(level)});
  }
  impl->ctx_cv.notify_all();
  return FRE_STATUS_OK;
}

}  // extern "C"
