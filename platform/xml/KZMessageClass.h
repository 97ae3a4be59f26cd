// The thin typed classes of the framework: a class is its identity (pair, tag, full name,
// base) on top of KZMessageBase; its fields are reached through the accessors of
// KZMessageBase by number, and nested messages and lists through getobject<T> and getlist<T>.
#pragma once

#include "xml/KZMessageBase.h"

// The identity members of a typed class. A tag of 0 means the class has no tag of its own
// and takes kzClassTag of its full name.
#define KZ_CLASS_IDENTITY(Ns, Name, BaseClass, Sub, Index, TagValue)                                      \
public:                                                                                                   \
    static constexpr int Subsystem = Sub;                                                                 \
    static constexpr int ClassIndex = Index;                                                              \
    static constexpr const char* ClassName = #Ns "::" #Name;                                              \
    static constexpr uint32_t Tag = (TagValue) != 0 ? uint32_t(TagValue) : kzClassTag(Sub, #Ns "::" #Name); \
    static constexpr uint32_t BaseTag = BaseClass::Tag;                                                   \
    Name() : BaseClass(Tag) {}                                                                            \
    /* For derived classes and lists: a message of class tag built on this one. */                        \
    explicit Name(uint32_t tag) : BaseClass(tag) {}

// A typed class with nothing but its identity, and its Tag_ constant in the namespace.
#define KZ_MESSAGE_CLASS(Ns, Name, BaseClass, Sub, Index, TagValue) \
    class Name : public BaseClass {                                 \
        KZ_CLASS_IDENTITY(Ns, Name, BaseClass, Sub, Index, TagValue) \
    };                                                              \
    constexpr uint32_t Tag_##Name = Name::Tag;
