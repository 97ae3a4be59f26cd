// Numbers typed at the console for a numeric field or key segment.
#pragma once

enum class TypedNumber { Read, NotANumber, OutOfRange };

// Reads a number for a field of `kind` (a TFieldKind) into `out`, in the field's width and this
// machine's order. On NotANumber (no number begins the text) and OutOfRange (one the field
// cannot hold) `out` is untouched: a number is never stored cut. A byte takes 0 to 255 whatever
// its sign flag.
TypedNumber readTypedNumber(const char* text, unsigned kind, bool unsignedValue, void* out);

// The width of a numeric field kind (0 for any other kind), and its name in messages.
int typedNumberWidth(unsigned kind);
const char* typedNumberName(unsigned kind);
