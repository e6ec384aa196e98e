// One record with a distinct value in every field, owned for the length of a test.
#pragma once

#include <cstdlib>

#include "engine/ui_record_walk.h"
#include "foundation/mem.h"
#include "support/engine_records.h"

namespace kv::test {

inline void free_block(void* block) { KV_FREE(block); }

class Filled {
 public:
  explicit Filled(const kv::ui::RecordDesc& desc) : desc_(desc), record_(make_filled(desc)) {}
  ~Filled() { kv::ui::release_array(desc_, record_, 1, free_block); }
  Filled(const Filled&) = delete;
  Filled& operator=(const Filled&) = delete;
  void* get() const { return record_; }
  template <class T>
  T* as() const {
    return static_cast<T*>(record_);
  }

 private:
  const kv::ui::RecordDesc& desc_;
  void* record_;
};

}  // namespace kv::test
