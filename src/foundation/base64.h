// Base64 (RFC 4648 alphabet, "=" padding, no line breaks) with heap output that the
// caller releases with free.
#pragma once

// Returns the length of the text written to *out (NUL excluded), or -1.
int base64_encode(const unsigned char* data, int count, char** out);
// Returns the number of bytes written to *out, or -1 for NULL or empty text.
// Callers pass clean Base64: characters outside the alphabet are not rejected.
int base64_decode(const char* text, unsigned char** out);
