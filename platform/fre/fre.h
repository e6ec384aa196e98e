/* The runtime interface that the extension bridge calls, as our own small C layer.
 * Only the calls the bridge makes are declared; their behaviour is what the bridge
 * relies on. On Linux the in-process host of this folder implements them.
 * Texts are UTF-8 byte strings. Every FREObject handle is valid only during the
 * table-function call (or host call scope) in which it was obtained; NULL is null. */
#ifndef KESTRIVOX_PLATFORM_FRE_H
#define KESTRIVOX_PLATFORM_FRE_H

#include <stdint.h>

#if defined(__GNUC__)
#define FRE_API __attribute__((visibility("default")))
#else
#define FRE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* FREContext;
typedef void* FREObject;

/* What a call of this layer reports. */
typedef enum {
  FRE_STATUS_OK = 0,
  FRE_STATUS_BAD_ARGUMENT, /* NULL out pointer, index out of range, bad count */
  FRE_STATUS_STALE_HANDLE, /* handle unknown, or from a call that has ended */
  FRE_STATUS_WRONG_KIND,   /* the value is not of the kind asked for */
  FRE_STATUS_NO_NAME,      /* no such property or class */
  FRE_STATUS_REFUSED,      /* a constructor refused its arguments */
  FRE_STATUS_FIXED_LENGTH, /* a fixed-length vector resized */
  FRE_STATUS_ACQUIRED,     /* a byte array is acquired, or acquired twice */
  FRE_STATUS_WRONG_THREAD, /* called outside a call on the runtime's thread */
  FRE_STATUS_NO_MEMORY
} fre_status;

/* The kind of value behind a handle. */
typedef enum {
  FRE_KIND_NULL = 0,
  FRE_KIND_BOOLEAN,
  FRE_KIND_NUMBER,
  FRE_KIND_STRING,
  FRE_KIND_OBJECT, /* plain objects and instances of named classes */
  FRE_KIND_ARRAY,
  FRE_KIND_VECTOR,
  FRE_KIND_BYTES
} fre_kind;

/* The bytes of an acquired byte array; valid until FREReleaseByteArray. */
typedef struct {
  uint8_t* data;
  uint32_t size;
} fre_byte_view;

/* A table function: (context, function data, argument count, arguments) -> result or NULL. */
typedef FREObject (*fre_table_fn)(FREContext ctx, void* data, uint32_t argc, FREObject argv[]);

typedef struct {
  const uint8_t* name;
  void* data;
  fre_table_fn call;
} FRENamedFunction;

/* Entry points an extension provides: the extension initialiser hands back the context
 * initialiser and finaliser; the context initialiser hands back its function table. */
typedef void (*fre_context_init_fn)(void* ext_data, const uint8_t* context_type, FREContext ctx,
                                    uint32_t* count_out, const FRENamedFunction** table_out);
typedef void (*fre_context_fin_fn)(FREContext ctx);
typedef void (*fre_extension_init_fn)(void** ext_data_out, fre_context_init_fn* context_init_out,
                                      fre_context_fin_fn* context_fin_out);
typedef void (*fre_extension_fin_fn)(void* ext_data);

FRE_API fre_status FREGetObjectType(FREObject object, fre_kind* kind_out);
FRE_API fre_status FREGetObjectAsInt32(FREObject object, int32_t* value_out);
FRE_API fre_status FREGetObjectAsUint32(FREObject object, uint32_t* value_out);
/* The text stays valid until the current call ends; its length excludes the NUL. */
FRE_API fre_status FREGetObjectAsUTF8(FREObject object, uint32_t* length_out,
                                      const uint8_t** text_out);

FRE_API fre_status FRENewObjectFromInt32(int32_t value, FREObject* object_out);
FRE_API fre_status FRENewObjectFromUint32(uint32_t value, FREObject* object_out);
FRE_API fre_status FRENewObjectFromBool(uint32_t value, FREObject* object_out);
/* `length` bytes of `text`, without a terminator. */
FRE_API fre_status FRENewObjectFromUTF8(uint32_t length, const uint8_t* text,
                                        FREObject* object_out);

/* An object of the named class built with positional constructor arguments: "Object",
 * "Array" (one number argument: its length), "flash.utils.ByteArray", "Vector.<T>"
 * (length and fixed flag) and the registered mapping classes. */
FRE_API fre_status FRENewObject(const uint8_t* class_name, uint32_t argc, FREObject argv[],
                                FREObject* object_out, FREObject* exception_out);

FRE_API fre_status FREGetObjectProperty(FREObject object, const uint8_t* name, FREObject* value_out,
                                        FREObject* exception_out);
FRE_API fre_status FRESetObjectProperty(FREObject object, const uint8_t* name, FREObject value,
                                        FREObject* exception_out);

/* Arrays and vectors alike. */
FRE_API fre_status FREGetArrayLength(FREObject list, uint32_t* length_out);
FRE_API fre_status FRESetArrayLength(FREObject list, uint32_t length);
FRE_API fre_status FREGetArrayElementAt(FREObject list, uint32_t index, FREObject* element_out);
FRE_API fre_status FRESetArrayElementAt(FREObject list, uint32_t index, FREObject element);

/* Between acquire and release no other call may be made; always paired. */
FRE_API fre_status FREAcquireByteArray(FREObject object, fre_byte_view* view_out);
FRE_API fre_status FREReleaseByteArray(FREObject object);

/* Callable from any thread: announces a status event to the context's script side. */
FRE_API fre_status FREDispatchStatusEventAsync(FREContext ctx, const uint8_t* code,
                                               const uint8_t* level);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIVOX_PLATFORM_FRE_H */
