/* The global hot-key library as the bridge uses it: install a callback, remove it. On
 * Linux nothing watches the keyboard; key transitions come from the trigger below,
 * and the callback runs on the library's own thread as a system-wide hook's would. */
#ifndef KESTRIVOX_GLOBAL_HOOK_H
#define KESTRIVOX_GLOBAL_HOOK_H

#define KV_HOOK_API __attribute__((visibility("default")))

/* Bit 31 of the flags word: the key went up. */
#define KV_HOOK_KEY_UP 0x80000000u

#ifdef __cplusplus
extern "C" {
#endif

/* Called with a Windows virtual-key code and the flags word. */
typedef int (*KestrivoxHookCallback)(int key, int flags);

/* Installs (or replaces) the callback; 1 on success, 0 for a NULL callback. */
KV_HOOK_API int InstallHook(KestrivoxHookCallback callback);
/* Removes the callback and stops the hook's thread once the keys already fired are
 * delivered; 1 when a hook was installed, 0 otherwise (also when called from inside
 * the callback, which cannot wait for its own thread). */
KV_HOOK_API int UninstallHook(void);

/* Fires one key transition (down, or up when key_up is non-zero) on the hook's
 * thread and waits for the callback; its result, or -1 when no hook is installed. */
KV_HOOK_API int KestrivoxGlobalHook_Fire(int key, int key_up);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIVOX_GLOBAL_HOOK_H */
