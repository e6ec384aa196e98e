/* Linkage of the engine's public interface: plain C names, visible from the shared
 * library while everything else stays hidden. */
#ifndef KESTRIVOX_EXPORT_H
#define KESTRIVOX_EXPORT_H

#ifdef __cplusplus
#define KV_BEGIN_DECLS extern "C" {
#define KV_END_DECLS }
#else
#define KV_BEGIN_DECLS
#define KV_END_DECLS
#endif

#define KV_API __attribute__((visibility("default")))

#endif /* KESTRIVOX_EXPORT_H */
