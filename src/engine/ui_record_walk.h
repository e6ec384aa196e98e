// Walks over a record's description that every side needs: releasing what a record
// owns with a given deallocator. The engine releases with its own heap; the bridge,
// which keeps a heap of its own, passes its deallocator for the records it reads.
#pragma once

#include "engine/ui_record_desc.h"

namespace kv::ui {

using Deallocate = void (*)(void* block);

// Frees every text, byte block, pointed-to record and array that `record` owns,
// depth first; the record's own storage is left to the caller. A count of 0 or below
// walks no entries but still frees the block.
void release_owned(const RecordDesc& desc, void* record, Deallocate deallocate);

// release_owned on `count` consecutive records, then the block itself.
void release_array(const RecordDesc& desc, void* records, std::int64_t count,
                   Deallocate deallocate);

}  // namespace kv::ui
