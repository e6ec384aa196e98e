// The common shape of the table functions that take plain values: read the arguments
// by position, trace the call and its parameters, call the engine, trace and hand back
// its result. A row names its argument kinds, its engine function, its result kind and
// its trace line; `adapt` makes the table function from them at compile time.
//
// An argument at a position the runtime did not pass, or one whose conversion the
// runtime refuses, is absent: 0 for an int, NULL for a String.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ane/ane_convert.h"
#include "ane/ane_fre_read.h"
#include "ane/ane_trace.h"
#include "platform/fre/fre.h"

namespace kv::ane {

// A text fixed at compile time: an argument's trace name, a row's trace line.
template <std::size_t N>
struct Fixed {
  char value[N];
  constexpr Fixed(const char (&text)[N]) { std::copy_n(text, N, value); }
};

// ---- argument kinds. Each says whether it takes a position of the argument array and
// has a parameter line, holds its value while the call runs, reads it, traces it, hands
// the engine function what it takes for it and acts once the engine has returned.

struct Kind {
  static constexpr bool positional = true;
  static constexpr bool traced = true;
  void trace() const {}
  void after() const {}
  // The text the engine left in an out-parameter, for the rows whose result it is.
  const char* out_text() const { return nullptr; }
};

// int: traced as its decimal value.
template <Fixed Name>
struct Int : Kind {
  std::int32_t value = 0;
  void read(FREObject object) { value = fre_int32(object).value_or(0); }
  void trace() const { ane_trace_param_int(Name.value, value); }
  std::tuple<std::int32_t> pass() { return {value}; }
};

// String: the runtime's text, borrowed for the call and NUL-terminated by the runtime.
template <Fixed Name>
struct Str : Kind {
  const char* value = nullptr;
  void read(FREObject object) {
    const auto text = fre_text(object);
    value = text ? text->data() : nullptr;
  }
  void trace() const { ane_trace_param_string(Name.value, value); }
  std::tuple<const char*> pass() { return {value}; }
};

// A String that is a password or a temporary code: the trace shows the mask (or NULL).
template <Fixed Name>
struct Secret : Str<Name> {
  void trace() const { ane_trace_param_secret(Name.value, this->value); }
};

// An int that is read and traced, though the engine function takes none.
template <Fixed Name>
struct IntUnpassed : Int<Name> {
  std::tuple<> pass() { return {}; }
};

// An Array that receives the integer the engine writes through its out-parameter (set
// to 0 before the call): afterwards its length is at least 1 and element 0 holds the
// integer. A value that is not an Array is left alone. No parameter line.
struct OutInt : Kind {
  static constexpr bool traced = false;
  FREObject array = nullptr;
  std::int32_t value = 0;
  void read(FREObject object) { array = object; }
  std::tuple<std::int32_t*> pass() { return {&value}; }
  void after() const { c2a_out_int(array, value); }
};

// The engine's text out-parameter, NULL before the call; no argument of the script's.
struct OutText : Kind {
  static constexpr bool positional = false;
  static constexpr bool traced = false;
  const char* value = nullptr;
  void read(FREObject) {}
  std::tuple<const char**> pass() { return {&value}; }
  const char* out_text() const { return value; }
};

// A NULL the engine function receives in place of a text the script does not give.
struct Null : Kind {
  static constexpr bool positional = false;
  static constexpr bool traced = false;
  void read(FREObject) {}
  std::tuple<const char*> pass() { return {nullptr}; }
};

template <class... Kinds>
struct Args {};

// ---- engine functions

template <class Engine>
struct EngineOf;
template <class R, class... P>
struct EngineOf<R (*)(P...)> {
  using Result = R;
};

template <auto Engine, class Tuple>
auto call_engine(Tuple& passed) {
  return std::apply(Engine, passed);
}

// ---- results

enum class Result {
  none,      // null; "No return"
  int32,     // the engine's int (0 when its function returns nothing)
  text,      // the engine's text as a String, empty or not; NULL gives null
  out_text,  // the int is only traced; the String of the OutText argument, null when
             // NULL or empty
};

inline FREObject new_int32(std::int32_t value) {
  FREObject object = nullptr;
  FRENewObjectFromInt32(value, &object);
  return object;
}

inline FREObject new_text(const char* text) {
  if (text == nullptr) return nullptr;
  FREObject object = nullptr;
  FRENewObjectFromUTF8(static_cast<std::uint32_t>(std::strlen(text)),
                       reinterpret_cast<const std::uint8_t*>(text), &object);
  return object;
}

template <class Kinds, auto Engine, Result R, Fixed Trace>
struct Adapter;

template <class... Kinds, auto Engine, Result R, Fixed Trace>
struct Adapter<Args<Kinds...>, Engine, R, Trace> {
  static constexpr std::size_t kCount = sizeof...(Kinds);
  // The argument position of each kind: those that take none are skipped.
  static constexpr std::array<std::size_t, kCount> positions() {
    constexpr std::array<bool, kCount> takes{Kinds::positional...};
    std::array<std::size_t, kCount> at{};
    std::size_t next = 0;
    for (std::size_t i = 0; i < kCount; ++i) {
      at[i] = next;
      if (takes[i]) ++next;
    }
    return at;
  }
  template <std::size_t... I>
  static FREObject run([[maybe_unused]] std::uint32_t argc, [[maybe_unused]] FREObject argv[],
                       std::index_sequence<I...>) {
    [[maybe_unused]] constexpr auto at = positions();
    std::tuple<Kinds...> kinds;
    // Only what the runtime passed is read; the rest keeps its absent value.
    ((Kinds::positional && at[I] < argc ? std::get<I>(kinds).read(argv[at[I]]) : void()), ...);
    ane_trace(Trace.value);
    (std::get<I>(kinds).trace(), ...);
    if constexpr (!(Kinds::traced || ...)) ane_trace_line("\t\t\tNo parameter");
    auto passed = std::tuple_cat(std::get<I>(kinds).pass()...);
    using Returned = typename EngineOf<std::remove_cvref_t<decltype(Engine)>>::Result;
    FREObject result = nullptr;
    if constexpr (R == Result::none) {
      call_engine<Engine>(passed);
      ane_trace_line("\t\t\tNo return");
    } else if constexpr (R == Result::int32 && std::is_void_v<Returned>) {
      call_engine<Engine>(passed);
      ane_trace_return_int(0);
      result = new_int32(0);
    } else if constexpr (R == Result::int32 || R == Result::out_text) {
      const std::int32_t value = call_engine<Engine>(passed);
      ane_trace_return_int(value);
      if constexpr (R == Result::int32) result = new_int32(value);
    } else {
      const char* text = call_engine<Engine>(passed);
      ane_trace_return_string(text);
      result = new_text(text);
    }
    (std::get<I>(kinds).after(), ...);
    if constexpr (R == Result::out_text) {
      const char* text = nullptr;
      ((text = text != nullptr ? text : std::get<I>(kinds).out_text()), ...);
      if (text != nullptr && *text != '\0') result = new_text(text);
    }
    return result;
  }

  static FREObject call(FREContext, void*, std::uint32_t argc, FREObject argv[]) {
    return run(argc, argv, std::index_sequence_for<Kinds...>{});
  }
};

// The table function of a row: (argument kinds, engine function, result, trace line).
template <class Kinds, auto Engine, Result R, Fixed Trace>
inline constexpr fre_table_fn adapt = &Adapter<Kinds, Engine, R, Trace>::call;

}  // namespace kv::ane
