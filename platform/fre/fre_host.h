// An in-process stand-in for the AIR runtime: a value model behind the calls of fre.h,
// the mapping classes the user interface defines, call scopes whose handles die with
// them, status events collected per context, and the loading of an extension library.
// One host exists at a time; the calls of fre.h reach the current one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fre/fre.h"

namespace kv::fre {

enum class Kind { boolean, number, string, object, array, vector, bytearray };

struct Value;
// nullptr is the script's null.
using ValuePtr = std::shared_ptr<Value>;

struct Value {
  Kind kind = Kind::object;
  bool boolean = false;
  double number = 0;
  std::string text;
  // object: "Object" or a class's full name; vector: the element type name.
  std::string class_name;
  std::vector<ValuePtr> args;  // constructor arguments of a class instance
  std::map<std::string, ValuePtr, std::less<>> properties;
  std::vector<ValuePtr> elements;  // array and vector
  bool fixed = false;              // vector of fixed length
  std::vector<std::uint8_t> bytes;
  bool acquired = false;
};

ValuePtr boolean(bool value);
ValuePtr number(double value);
ValuePtr string(std::string_view text);
ValuePtr object(std::map<std::string, ValuePtr, std::less<>> properties = {});
ValuePtr array(std::vector<ValuePtr> elements = {});
ValuePtr vector(std::string element_type, std::vector<ValuePtr> elements, bool fixed = false);
ValuePtr bytes(std::span<const std::uint8_t> data);
ValuePtr instance(std::string class_name, std::vector<ValuePtr> args);

// Readable checks for tests: the value is of the kind and holds what is asked.
bool is_int(const ValuePtr& value, std::int64_t expected);
bool is_string(const ValuePtr& value, std::string_view expected);
// Argument i of a class instance, or property name of an object; nullptr when absent.
ValuePtr arg(const ValuePtr& instance_value, std::size_t index);
ValuePtr prop(const ValuePtr& object_value, std::string_view name);

struct StatusEvent {
  std::string code;
  std::string level;
};

class Host {
 public:
  Host();  // becomes the current host
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // A class whose constructor takes these parameters; registering a name again adds
  // another accepted argument list. Instances carry the arguments as named properties.
  void register_class(std::string full_name, std::vector<std::string> parameters);
  // The user interface's mapping classes, named `package` + "." + record name.
  void register_mapping_classes(std::string_view package);
  // How many handles one call may make (2^24 - 1, the most, by default); beyond it a
  // call is refused with FRE_STATUS_NO_MEMORY and a fault.
  void set_handle_limit(std::size_t limit);

  // The runtime's thread for the life of the scope: handles made inside it are valid
  // until it ends. One scope at a time.
  class Scope {
   public:
    explicit Scope(Host& host);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    FREObject handle(const ValuePtr& value);
    ValuePtr value(FREObject handle) const;
    // Handles made by this scope (arguments included).
    std::size_t handle_count() const;

   private:
    Host& host_;
  };

  // A context with no extension behind it, for code called in-process.
  FREContext new_context();
  void delete_context(FREContext ctx);
  // Waits for the context's next status event (at most `limit`); nullopt on timeout.
  std::optional<StatusEvent> wait_status(
      FREContext ctx, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::vector<StatusEvent> take_status(FREContext ctx);

  // Loads an extension library and runs its initialiser (default "ExtInit").
  bool load(const std::string& path, std::string* error = nullptr,
            const std::string& initializer = "ExtInit", const std::string& finalizer = "ExtFin");
  // Runs the context initialiser; nullptr when no extension is loaded.
  FREContext open_context(const std::string& type = "");
  // Runs the context finaliser and forgets the context's table.
  void close_context(FREContext ctx);
  // The table the context initialiser handed over, in order.
  std::vector<FRENamedFunction> functions(FREContext ctx) const;
  // Calls a table function by name in a fresh scope; nullopt when there is no such
  // function. The result is the value behind the returned handle.
  std::optional<ValuePtr> call(FREContext ctx, std::string_view name,
                               std::vector<ValuePtr> args = {});
  // Waits for a status event, then pulls it with "ane_ui_callback".
  struct Pumped {
    StatusEvent status;
    ValuePtr result;
  };
  std::optional<Pumped> pump(FREContext ctx,
                             std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Misuse the host noticed: stale or unknown handles, calls off the runtime's thread,
  // byte arrays left acquired at the end of a call. Empty in a correct run.
  std::vector<std::string> faults() const;
  void clear_faults();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::fre
