/* The engine's public interface in one include. */
#ifndef KESTRIVOX_KESTRIVOX_H
#define KESTRIVOX_KESTRIVOX_H

#include "kestrivox/export.h"
#include "kestrivox/service_dm.h"
#include "kestrivox/service_engine.h"
#include "kestrivox/ui_events.h"
#include "kestrivox/ui_records.h"
#include "kestrivox/ui_release.h"

#endif /* KESTRIVOX_KESTRIVOX_H */
