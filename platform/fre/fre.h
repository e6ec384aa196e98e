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

typedef enum {
  FRE_OK = 0,
  FRE_NO_SUCH_NAME,       /* no such property or class */
  FRE_INVALID_OBJECT,     /* handle unknown, or from a call that has ended */
  FRE_TYPE_MISMATCH,      /* the value is not of the kind asked for */
  FRE_ACTIONSCRIPT_ERROR, /* a constructor refused its arguments */
  FRE_INVALID_ARGUMENT,   /* NULL out pointer, index out of range, bad count */
  FRE_READ_ONLY,          /* fixed-length vector resized */
  FRE_WRONG_THREAD,       /* called outside a call on the runtime's thread */
  FRE_ILLEGAL_STATE,      /* a byte array is acquired, or acquired twice */
  FRE_INSUFFICIENT_MEMORY
} FREResult;

typedef enum {
  FRE_TYPE_NULL = 0,
  FRE_TYPE_OBJECT, /* plain objects and instances of named classes */
  FRE_TYPE_NUMBER,
  FRE_TYPE_STRING,
  FRE_TYPE_BOOLEAN,
  FRE_TYPE_ARRAY,
  FRE_TYPE_VECTOR,
  FRE_TYPE_BYTEARRAY
} FREObjectType;

/* The bytes of an acquired byte array; valid until FREReleaseByteArray. */
typedef struct {
  uint32_t length;
  uint8_t* bytes;
} FREByteArray;

/* A table function: (context, function data, argument count, arguments) -> result or NULL. */
typedef FREObject (*FREFunction)(FREContext ctx, void* functionData, uint32_t argc,
                                 FREObject argv[]);

typedef struct {
  const uint8_t* name;
  void* functionData;
  FREFunction function;
} FRENamedFunction;

/* Entry points an extension provides: the extension initialiser hands back the context
 * initialiser and finaliser; the context initialiser hands back its function table. */
typedef void (*FREContextInitializer)(void* extData, const uint8_t* ctxType, FREContext ctx,
                                      uint32_t* numFunctionsToSet,
                                      const FRENamedFunction** functionsToSet);
typedef void (*FREContextFinalizer)(FREContext ctx);
typedef void (*FREInitializer)(void** extDataToSet, FREContextInitializer* ctxInitializerToSet,
                               FREContextFinalizer* ctxFinalizerToSet);
typedef void (*FREFinalizer)(void* extData);

FRE_API FREResult FREGetObjectType(FREObject object, FREObjectType* type);
FRE_API FREResult FREGetObjectAsInt32(FREObject object, int32_t* value);
FRE_API FREResult FREGetObjectAsUint32(FREObject object, uint32_t* value);
/* The text stays valid until the current call ends; length excludes the NUL. */
FRE_API FREResult FREGetObjectAsUTF8(FREObject object, uint32_t* length, const uint8_t** value);

FRE_API FREResult FRENewObjectFromInt32(int32_t value, FREObject* object);
FRE_API FREResult FRENewObjectFromUint32(uint32_t value, FREObject* object);
FRE_API FREResult FRENewObjectFromBool(uint32_t value, FREObject* object);
/* `length` bytes of `value`, without a terminator. */
FRE_API FREResult FRENewObjectFromUTF8(uint32_t length, const uint8_t* value, FREObject* object);

/* An object of the named class built with positional constructor arguments: "Object",
 * "Array" (one number argument: its length), "flash.utils.ByteArray", "Vector.<T>"
 * (length and fixed flag) and the registered mapping classes. */
FRE_API FREResult FRENewObject(const uint8_t* className, uint32_t argc, FREObject argv[],
                               FREObject* object, FREObject* thrownException);

FRE_API FREResult FREGetObjectProperty(FREObject object, const uint8_t* propertyName,
                                       FREObject* propertyValue, FREObject* thrownException);
FRE_API FREResult FRESetObjectProperty(FREObject object, const uint8_t* propertyName,
                                       FREObject propertyValue, FREObject* thrownException);

/* Arrays and vectors alike. */
FRE_API FREResult FREGetArrayLength(FREObject arrayOrVector, uint32_t* length);
FRE_API FREResult FRESetArrayLength(FREObject arrayOrVector, uint32_t length);
FRE_API FREResult FREGetArrayElementAt(FREObject arrayOrVector, uint32_t index, FREObject* value);
FRE_API FREResult FRESetArrayElementAt(FREObject arrayOrVector, uint32_t index, FREObject value);

/* Between acquire and release no other call may be made; always paired. */
FRE_API FREResult FREAcquireByteArray(FREObject object, FREByteArray* byteArrayToSet);
FRE_API FREResult FREReleaseByteArray(FREObject object);

/* Callable from any thread: announces a status event to the context's script side. */
FRE_API FREResult FREDispatchStatusEventAsync(FREContext ctx, const uint8_t* code,
                                              const uint8_t* level);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIVOX_PLATFORM_FRE_H */
