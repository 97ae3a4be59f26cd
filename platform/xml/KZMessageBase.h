// The XML message framework: KZMessageBase, the generic message that every request and reply
// between processes is made of.
//
// A message belongs to a class, made from a pair (framework subsystem, class index) and
// identified by a 32-bit tag whose top byte is the subsystem. Its fields are addressed as the
// framework's generated code addresses them: (ordinal, field number, class tag, name hash),
// where the class tag names the class in the hierarchy that declares the field (the message's
// own class, a base such as Indexing::RemoteIndexBaseInitReq, or the header class of the
// subsystem such as Indexing::RYSNBaseMsg) and the name hash is the 24-bit hash of the
// field's name. The short forms take the field number alone and address the message's own
// class. A field holds a 64-bit integer, a text, a nested message, or a list of messages,
// texts, 32-bit or 64-bit integers; each field is set or not.
//
// Classes in the registry (KZDefs.h) check the address and kind of each access; a class that
// the registry does not know keeps whatever it is given and still round-trips through XML.
// The thin typed classes (xml/Indexing.h, xml/databrowse.h, ...) add their identity to this.
//
// Ownership: nested messages and lists belong to the message that holds them; copying a
// message copies them. Pointers handed out by the getters stay valid until the field is
// replaced or removed, or the message is destroyed. Nested messages and list elements are
// made as their typed class; getobject<T> and getlist<T> on one held as a plain message of
// the same class (getlist<KZMessageBase> makes such lists) replace it with a typed copy,
// which ends the life of earlier pointers into it. A message is used by one thread at a time.
#pragma once

#include "xml/KZBlockCache.h"
#include "xml/KZDefs.h"
#include "xml/KZFieldMap.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// Texts as the framework hands some of them out (databrowse::SecuredBrowseRequest field 27).
class bstring {
public:
    bstring() = default;
    explicit bstring(std::string text) : text_(std::move(text)) {}
    const std::string& str() const { return text_; }
    bool empty() const { return text_.empty(); }

protected:
    std::string text_;
};

class pstring : public bstring {
public:
    using bstring::bstring;
};

// Bounds on XML text read by unserialize: its size in bytes, the nesting of messages and the
// number of its elements (each costs the reader far more memory than the bytes that spell it,
// so a text of many empty elements is refused by its count before any is built). Any text may
// hold maxElements; a longer one one element per minBytesPerElement of its bytes. Messages of
// real fields spell more than that an element (a browse response's items about 19 bytes), so
// no such message that fits a frame is refused for its count, while a text of bare `<e/>` is.
struct KZXmlLimits {
    size_t maxBytes = size_t(512) << 20;
    int maxDepth = 64;
    size_t maxElements = size_t(1) << 20;
    size_t minBytesPerElement = 12;   // 0: maxElements bounds every text

    size_t elementsAllowed(size_t textBytes) const {
        const size_t byBytes = minBytesPerElement ? textBytes / minBytesPerElement : 0;
        return byBytes > maxElements ? byBytes : maxElements;
    }
    // The text's size is within maxBytes and its element count within what it may hold: every
    // reader of message text asks this before it builds anything.
    bool admits(std::string_view text) const;
};

// A list of messages of one class (a list-of-objects field). The typed form holds a
// std::vector of the typed class, so that callers can work on that vector directly.
class KZObjectList {
public:
    explicit KZObjectList(uint32_t elementTag) : elementTag_(elementTag) {}
    virtual ~KZObjectList() = default;

    uint32_t elementTag() const { return elementTag_; }
    virtual size_t size() const = 0;
    bool empty() const { return size() == 0; }
    virtual KZMessageBase& at(size_t index) = 0;
    virtual const KZMessageBase& at(size_t index) const = 0;
    // Appends an empty element and returns it.
    virtual KZMessageBase& append() = 0;
    // Appends a copy of item; -1 (nothing appended) when item is of another class.
    virtual int append(const KZMessageBase& item) = 0;
    virtual void erase(size_t index) = 0;
    virtual void clear() = 0;
    // Room for count elements in all, so that appending up to there moves none.
    virtual void reserve(size_t count) = 0;
    virtual std::unique_ptr<KZObjectList> clone() const = 0;

private:
    uint32_t elementTag_;
};

class KZMessageBase {
public:
    // Identity of the generic class; every typed class declares its own.
    static constexpr int Subsystem = 0;
    static constexpr int ClassIndex = -1;
    static constexpr uint32_t Tag = 0;

    // A message without a class yet; unserialize gives it the class of the text.
    KZMessageBase();
    // A message of a class made from its pair. A pair the registry does not know gets the tag
    // (subsystem << 24 | class index).
    KZMessageBase(int subsystem, int classIndex);
    explicit KZMessageBase(uint32_t tag);
    KZMessageBase(const KZMessageBase& other);
    KZMessageBase& operator=(const KZMessageBase& other);
    KZMessageBase(KZMessageBase&& other) noexcept;
    KZMessageBase& operator=(KZMessageBase&& other) noexcept;
    virtual ~KZMessageBase();

    // Messages on the heap come from the block cache (KZBlockCache.h).
    static void* operator new(size_t bytes) { return kzdetail::allocateBlock(bytes); }
    static void operator delete(void* block, size_t bytes) noexcept { kzdetail::releaseBlock(block, bytes); }

    // New messages on the heap (the caller owns them), of the typed class where there is one.
    // create gives null for a pair the registry does not know.
    static KZMessageBase* create(int subsystem, int classIndex);
    static KZMessageBase* createByTag(uint32_t tag);
    // The message an XML text holds, of the class its tag names; null (and the reason in
    // error) when the text is not a sound message.
    static KZMessageBase* createFromXml(const std::string& text, std::string* error = nullptr);
    // A copy of the same class.
    KZMessageBase* clone() const;

    uint32_t getTagID() const { return tag_; }
    // The class name for logs ("databrowse::BrowseResponse"), or "Unknown".
    const char* getTagName() const;
    int getSubsystem() const { return static_cast<int>(tag_ >> 24); }
    // The class index, or -1 when the registry does not know the class.
    int getClassIndex() const;
    const KZClassDef* getClassDefinition() const;

    bool isEmpty() const { return fields_.empty(); }
    void clear() { fields_.clear(); }
    // Same class and the same fields with the same values, nested messages and lists included.
    bool equals(const KZMessageBase& other) const;
    bool operator==(const KZMessageBase& other) const { return equals(other); }
    bool operator!=(const KZMessageBase& other) const { return !equals(other); }

    // ---- Full forms: (ordinal, field number, class tag, name hash). A hash of 0 is not checked.
    // Setters and removefield return 0, or -1 when the address or kind does not fit the class
    // (nothing changes). Getters of an unset field give 0, the empty text or null.
    int setint64(int ordinal, int number, uint32_t classTag, uint32_t hash, int64_t value);
    int64_t getint64(int ordinal, int number, uint32_t classTag, uint32_t hash) const;
    int setint32(int ordinal, int number, uint32_t classTag, uint32_t hash, int32_t value);
    int32_t getint32(int ordinal, int number, uint32_t classTag, uint32_t hash) const;
    int setstring(int ordinal, int number, uint32_t classTag, uint32_t hash, const std::string& value);
    // The same, taking the text itself: a long text (a file's content) is not copied.
    int setstring(int ordinal, int number, uint32_t classTag, uint32_t hash, std::string&& value);
    const std::string& getstring(int ordinal, int number, uint32_t classTag, uint32_t hash) const;
    bool isset(int ordinal, int number, uint32_t classTag, uint32_t hash) const;
    int removefield(int ordinal, int number, uint32_t classTag, uint32_t hash);
    // The nested message of the field, of class (subsystem, classIndex); made empty when absent
    // and create is set. markSet false leaves a newly made message implicit (see Field).
    // Null when absent and not created, or when the field holds another class.
    KZMessageBase* getobject(int ordinal, int number, uint32_t classTag, uint32_t hash, int subsystem,
                             int classIndex, bool create = true, bool markSet = true);

    // ---- Short forms: field N of the message's own class (see KZClassDef::resolve).
    int setint64(int number, int64_t value);
    int64_t getint64(int number) const;
    int setint32(int number, int32_t value);
    int32_t getint32(int number) const;
    int setstring(int number, const std::string& value);
    int setstring(int number, std::string&& value);
    const std::string& getstring(int number) const;
    pstring getpstring(int number) const { return pstring(getstring(number)); }
    bool isset(int number) const;
    int removefield(int number);

    KZMessageBase* getobject(int number, int subsystem, int classIndex, bool create = true);
    template <class T>
    T* getobject(int number, bool create = true);
    // The nested message for reading, or null when the field is not set.
    const KZMessageBase* findobject(int number) const;
    template <class T>
    const T* findobject(int number) const;
    // Replaces the nested message with a copy of value, or removes it when value is null.
    int setobject(int number, const KZMessageBase* value);

    // Lists. The getters make an empty list when the field is absent and create is set.
    KZObjectList* getobjectlist(int number, int subsystem, int classIndex, bool create = true);
    const KZObjectList* findobjectlist(int number) const;
    template <class T>
    std::vector<T>* getlist(int number, bool create = true);
    // Replaces the list with a copy of value, or removes it when value is null.
    template <class T>
    int setlist(int number, const std::vector<T>* value);
    std::vector<std::string>* getstringlist(int number, bool create = true);
    std::vector<int32_t>* getint32list(int number, bool create = true);
    std::vector<int64_t>* getint64list(int number, bool create = true);
    int setstringlist(int number, const std::vector<std::string>* value);
    int setint32list(int number, const std::vector<int32_t>* value);
    int setint64list(int number, const std::vector<int64_t>* value);

    // ---- XML text. serialize gives 0 (the text in out) or -1 (out empty); formatted indents
    // the text.
    // unserialize gives 0, or -1 with the message unchanged and the reason in error. A message
    // with a class takes only a text of that class; one without takes the text's class.
    int serialize(std::string& out, bool formatted = false) const;
    int unserialize(const std::string& text, std::string* error = nullptr);
    static void setXmlLimits(const KZXmlLimits& limits);
    static KZXmlLimits xmlLimits();

    // ---- Definitions. The name of an enumeration member ("" when there is none), and the
    // definition of a class or enumeration by its pair (null when there is none).
    static std::string getEnumString(int subsystem, const std::string& enumName, int64_t value);
    static const KZClassDef* GetClassDef(int subsystem, int classIndex);

    // For the XML codec and the XPath metadata: the fields in (part, number) order.
    const kzdetail::FieldMap& fieldMap() const { return fields_; }
    kzdetail::FieldMap& fieldMap() { return fields_; }
    // Takes the fields of other, which must be of this class (typed conversion of lists).
    void adoptFields(KZMessageBase&& other);

private:
    struct Address;
    bool resolve(int ordinal, int number, uint32_t classTag, uint32_t hash, KZFieldKind kind, Address& out) const;
    bool resolveShort(int number, KZFieldKind kind, Address& out) const;
    kzdetail::Field* find(const Address& address);
    const kzdetail::Field* find(const Address& address) const;
    kzdetail::Field& put(const Address& address);
    int setValueAt(const Address& address, kzdetail::Value value);
    int setIntAt(const Address& address, int64_t value);
    int setTextAt(const Address& address, const std::string& value);
    int setTextAt(const Address& address, std::string&& value);
    KZMessageBase* objectAt(const Address& address, int subsystem, int classIndex, bool create, bool markSet);
    KZObjectList* objectListAt(const Address& address, uint32_t elementTag, bool create);
    KZObjectList* typedList(int number, uint32_t elementTag, bool create);
    KZObjectList* convertList(int number, KZNewList make);
    template <class V>
    V* plainListAt(int number, KZFieldKind kind, bool create);
    template <class V>
    int setPlainList(int number, KZFieldKind kind, const V* value);
    KZMessageBase* typedObject(int number, uint32_t tag, bool create);
    KZMessageBase* replaceObject(int number, KZMessageBase* replacement);
    bool refuse(const char* what, int ordinal, int number, uint32_t classTag) const;

    uint32_t tag_ = 0;
    kzdetail::FieldMap fields_;
};

// A list whose elements are of the typed class T (KZMessageBase for classes without one).
template <class T>
class KZObjectListOf : public KZObjectList {
public:
    explicit KZObjectListOf(uint32_t elementTag = T::Tag) : KZObjectList(elementTag) {}

    std::vector<T>& items() { return items_; }
    const std::vector<T>& items() const { return items_; }

    size_t size() const override { return items_.size(); }
    KZMessageBase& at(size_t index) override { return items_.at(index); }
    const KZMessageBase& at(size_t index) const override { return items_.at(index); }
    KZMessageBase& append() override {
        items_.push_back(makeElement());
        return items_.back();
    }
    int append(const KZMessageBase& item) override {
        if (item.getTagID() != elementTag()) return -1;
        T copy = makeElement();
        copy.adoptFields(KZMessageBase(item));
        items_.push_back(std::move(copy));
        return 0;
    }
    void erase(size_t index) override {
        if (index < items_.size()) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    void clear() override { items_.clear(); }
    void reserve(size_t count) override { items_.reserve(count); }
    std::unique_ptr<KZObjectList> clone() const override { return std::make_unique<KZObjectListOf<T>>(*this); }

private:
    T makeElement() const { return T(elementTag()); }

    std::vector<T> items_;
};

template <class T>
KZObjectList* kzNewList(uint32_t tag) {
    return new KZObjectListOf<T>(tag);
}

template <class T>
KZMessageBase* kzNewObject(uint32_t tag) {
    return new T(tag);
}

template <class T>
T* KZMessageBase::getobject(int number, bool create) {
    KZMessageBase* found = typedObject(number, T::Tag, create);
    if (!found) return nullptr;
    if (T* typed = dynamic_cast<T*>(found)) return typed;
    // Held as a plain message of the same class: move its fields into a typed one.
    T* typed = new T();
    typed->adoptFields(std::move(*found));
    return static_cast<T*>(replaceObject(number, typed));
}

template <class T>
const T* KZMessageBase::findobject(int number) const {
    const KZMessageBase* found = findobject(number);
    if (!found || found->getTagID() != T::Tag) return nullptr;
    return dynamic_cast<const T*>(found);
}

template <class T>
std::vector<T>* KZMessageBase::getlist(int number, bool create) {
    KZObjectList* list = typedList(number, T::Tag, create);
    if (!list) return nullptr;
    auto* typed = dynamic_cast<KZObjectListOf<T>*>(list);
    if (!typed) typed = dynamic_cast<KZObjectListOf<T>*>(convertList(number, &kzNewList<T>));
    return typed ? &typed->items() : nullptr;
}

template <class T>
int KZMessageBase::setlist(int number, const std::vector<T>* value) {
    if (!value) return removefield(number);
    std::vector<T>* list = getlist<T>(number, true);
    if (!list) return -1;
    *list = *value;
    return 0;
}
