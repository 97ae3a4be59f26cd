/*
 * Turns a condition text into a tree of nodes once, then answers yes or no for each record.
 * Condition::parse hands the text to a recursive-descent Parser whose levels run from OR through
 * AND and NOT down to comparison and operand, so precedence follows from which method calls which.
 * Errors are thrown inside the Parser and leave parse as a null result with a message.
 * Condition::evaluate walks the tree with truth and eval, which call each other: truth settles the
 * logic, eval fetches the values. Field nodes hold an index into the condition's own field list,
 * and the FieldSource is asked by that same index.
 */
#include "isam/Condition.h"

#include "isam/ctree.h"

#include <cctype>
#include <cerrno>
#include <strings.h>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace isam {

// The __int128 holds signed and unsigned 64-bit values exactly, so -1 stays below
// 18446744073709551615 in a comparison. `d` counts when `integer` is false, `s` when `text` is
// true. The text "0" is true because it is not empty.
struct Value {
    bool text = false;
    bool integer = true;
    __int128 i = 0;
    double d = 0;
    std::string s;
    bool truth() const { return text ? !s.empty() : (integer ? i != 0 : d != 0); }
};

struct Condition::Node {
    enum Kind { Field, Constant, Not, And, Or, Compare } kind = Constant;
    std::string op;   // for Compare
    int field = -1;   // for Field
    // Settled while parsing, so that mixed comparisons are refused before a record is seen. It
    // stays false for logic and comparison nodes, whose result is the number 0 or 1.
    bool isText = false;
    Value constant;   // for Constant
    std::unique_ptr<Node> left, right;
};

namespace {

bool textType(uint16_t t) { return t == ctFT_FSTRING || t == ctFT_VSTRING || t == ctFT_BINARY; }

Value fieldValue(const FieldDef& f, const uint8_t* p, size_t n) {
    Value v;
    // Reads up to `w` bytes, lowest first, and stops at `n`; bytes that are not there count as
    // zero. A 4-byte field with just 2C 01 present reads as 0x012C, which is 300. The casts below
    // restore the sign: FF FF is -1 as INT16 but 65535 as UINT16.
    auto le = [&](int w) {
        uint64_t u = 0;
        for (int k = 0; k < w && size_t(k) < n; ++k) u |= uint64_t(p[k]) << (8 * k);
        return u;
    };
    switch (f.type) {
    case ctFT_INT8: v.i = int8_t(le(1)); break;
    case ctFT_UINT8: v.i = uint8_t(le(1)); break;
    case ctFT_INT16: v.i = int16_t(le(2)); break;
    case ctFT_UINT16: v.i = uint16_t(le(2)); break;
    case ctFT_INT32: v.i = int32_t(le(4)); break;
    case ctFT_UINT32: v.i = uint32_t(le(4)); break;
    case ctFT_UINT64: v.i = le(8); break;
    case ctFT_DOUBLE: {
        uint64_t bits = le(8);
        v.integer = false;
        std::memcpy(&v.d, &bits, 8);
        break;
    }
    default: {
        v.text = true;
        size_t len = 0;
        while (len < n && p[len]) ++len;
        v.s.assign(reinterpret_cast<const char*>(p), len);
    }
    }
    return v;
}

// Looks at `a.text` alone and relies on parseCompare having refused a text against a number. Two
// integers compare exactly. Once one side is a double both become doubles, so 3 equals 3.0, but
// integers beyond 2^53 may round to the same value.
int compare(const Value& a, const Value& b) {
    if (a.text) return a.s < b.s ? -1 : (a.s > b.s ? 1 : 0);
    if (a.integer && b.integer) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
    double x = a.integer ? double(a.i) : a.d;
    double y = b.integer ? double(b.i) : b.d;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Real conditions are a handful of comparisons. Parsing, evaluating and freeing a condition all
// recurse over its tree, so texts deeper or larger than these bounds are refused.
constexpr int kMaxDepth = 64;
// Chains such as a && b && c grow the tree to the left without using up kMaxDepth, so this count
// is what bounds their recursion. A chain of 512 lone fields takes 512 + 511 = 1023 nodes and
// passes; one more field makes 1025 and is refused.
constexpr int kMaxNodes = 1024;

class Parser {
public:
    Parser(const std::string& text, const std::vector<FieldDef>& fields) : t_(text), fields_(fields) {}

    std::unique_ptr<Condition::Node> parseAll() {
        auto n = parseOr();
        skip();
        if (pos_ != t_.size()) fail("unexpected text at " + std::to_string(pos_));
        return n;
    }

private:
    using NodeP = std::unique_ptr<Condition::Node>;

    [[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }
    void skip() {
        while (pos_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[pos_]))) ++pos_;
    }
    bool eat(const char* tok) {
        skip();
        size_t n = std::strlen(tok);
        if (t_.compare(pos_, n, tok) != 0) return false;
        pos_ += n;
        return true;
    }
    bool word(const char* w) {
        skip();
        size_t n = std::strlen(w);
        if (pos_ + n > t_.size() || strncasecmp(t_.c_str() + pos_, w, n) != 0) return false;
        // A keyword must end where the word ends: without this test the start of ORDER would be
        // taken for OR.
        if (pos_ + n < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[pos_ + n])) || t_[pos_ + n] == '_'))
            return false;
        pos_ += n;
        return true;
    }
    NodeP node() {
        if (++nodes_ > kMaxNodes) fail("condition too long");
        return NodeP(new Condition::Node);
    }
    // Holds one level of nesting for as long as it lives.
    struct Level {
        explicit Level(Parser& p) : p_(p) {
            if (++p_.depth_ > kMaxDepth) p_.fail("condition nested too deeply");
        }
        ~Level() { --p_.depth_; }
        Parser& p_;
    };
    NodeP make(Condition::Node::Kind k, NodeP l, NodeP r) {
        NodeP n = node();
        n->kind = k;
        n->left = std::move(l);
        n->right = std::move(r);
        return n;
    }
    NodeP parseOr() {
        NodeP n = parseAnd();
        while (eat("||") || word("OR")) n = make(Condition::Node::Or, std::move(n), parseAnd());
        return n;
    }
    NodeP parseAnd() {
        NodeP n = parseNot();
        while (eat("&&") || word("AND")) n = make(Condition::Node::And, std::move(n), parseNot());
        return n;
    }
    NodeP parseNot() {
        skip();
        // The `!` of `!=` is left for parseCompare. NOT binds looser than a comparison, so `!a ==
        // b` means !(a == b). Each NOT holds a Level because parseNot calls itself.
        if ((pos_ + 1 < t_.size() && t_[pos_] == '!' && t_[pos_ + 1] != '=' && eat("!")) || word("NOT")) {
            Level level(*this);
            return make(Condition::Node::Not, parseNot(), nullptr);
        }
        return parseCompare();
    }
    NodeP parseCompare() {
        NodeP l = parseOperand();
        // Longer operators stand before their own prefixes. With `<` first, `a <= 5` would match
        // `<` and then fail on an operand starting with `=`.
        static const char* ops[] = {"==", "!=", "<>", "<=", ">=", "<", ">", "="};
        for (const char* op : ops) {
            if (eat(op)) {
                NodeP r = parseOperand();
                // A NOT can arrive here from parentheses, as in `(!a) == 1`, and is refused. A
                // parenthesised AND, OR or comparison passes as a number, 0 or 1.
                if (l->kind == Condition::Node::Not || r->kind == Condition::Node::Not) fail("bad comparison");
                if (l->isText != r->isText) fail("text compared with a number");
                NodeP n = make(Condition::Node::Compare, std::move(l), std::move(r));
                // Stores one spelling for each operator, so truth need not know `=` or `<>`. After
                // one comparison the method returns, so `a < b < c` ends as unexpected text.
                std::string o = op;
                n->op = (o == "=") ? "==" : (o == "<>" ? "!=" : o);
                return n;
            }
        }
        return l;
    }
    NodeP parseOperand() {
        skip();
        if (pos_ >= t_.size()) fail("operand missing");
        char c = t_[pos_];
        if (c == '(') {
            ++pos_;
            Level level(*this);
            NodeP n = parseOr();
            if (!eat(")")) fail("')' missing");
            return n;
        }
        NodeP n = node();
        if (c == '"' || c == '\'') {
            // There are no escapes: the text runs to the next quote of the same kind, and the
            // other kind may stand inside it.
            size_t end = t_.find(c, pos_ + 1);
            if (end == std::string::npos) fail("unterminated text");
            n->kind = Condition::Node::Constant;
            n->isText = true;
            n->constant.text = true;
            n->constant.s = t_.substr(pos_ + 1, end - pos_ - 1);
            pos_ = end + 1;
            return n;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
            const char* start = t_.c_str() + pos_;
            char* end = nullptr;
            errno = 0;
            bool neg = (c == '-');
            const char* digits = (c == '-' || c == '+') ? start + 1 : start;
            // The sign is kept apart so that the full unsigned 64-bit range can be read and then
            // negated in 128 bits. If the integer stops at a point or exponent, or overflows, the
            // number is read again from its sign as a double: `-1.5` stops after 1 and becomes
            // -1.5, while `0x1e` is consumed whole as 30.
            unsigned long long u = std::strtoull(digits, &end, 0);
            n->kind = Condition::Node::Constant;
            if (end != digits && errno == 0 && *end != '.' && *end != 'e' && *end != 'E') {
                n->constant.i = neg ? -static_cast<__int128>(u) : static_cast<__int128>(u);
            } else {
                n->constant.integer = false;
                n->constant.d = std::strtod(start, &end);
                if (end == start) fail("bad number");
            }
            pos_ = size_t(end - t_.c_str());
            // Refuses a number that runs into a word, such as `12ab`.
            if (pos_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[pos_])) || t_[pos_] == '_'))
                fail("bad number");
            return n;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t start = pos_;
            while (pos_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[pos_])) || t_[pos_] == '_')) ++pos_;
            std::string name = t_.substr(start, pos_ - start);
            // Names match with case, and the first of two equal names wins.
            for (size_t i = 0; i < fields_.size(); ++i)
                if (fields_[i].name == name) {
                    n->kind = Condition::Node::Field;
                    n->field = int(i);
                    n->isText = textType(fields_[i].type);
                    return n;
                }
            fail("unknown field " + name);
        }
        fail(std::string("unexpected character ") + c);
    }

    const std::string& t_;
    const std::vector<FieldDef>& fields_;
    size_t pos_ = 0;
    int depth_ = 0;
    int nodes_ = 0;
};

} // namespace

// Defined here because the unique_ptr to Node needs the complete type to delete it.
Condition::~Condition() = default;

std::unique_ptr<Condition> Condition::parse(const std::string& text, const std::vector<FieldDef>& fields,
                                            std::string* error) {
    std::unique_ptr<Condition> c(new Condition);
    // Copied before parsing because evaluate reads the types from this list by the indexes the
    // Parser stores, whatever the caller does with its own.
    c->fields_ = fields;
    try {
        Parser p(text, c->fields_);
        c->root_ = p.parseAll();
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return nullptr;
    }
    return c;
}

namespace {
Value eval(const Condition::Node& n, const std::vector<FieldDef>& fields, const FieldSource& rec);

bool truth(const Condition::Node& n, const std::vector<FieldDef>& fields, const FieldSource& rec) {
    switch (n.kind) {
    case Condition::Node::Not: return !truth(*n.left, fields, rec);
    // The right side is not evaluated when the left one decides, so its fields are not asked of
    // the record.
    case Condition::Node::And: return truth(*n.left, fields, rec) && truth(*n.right, fields, rec);
    case Condition::Node::Or: return truth(*n.left, fields, rec) || truth(*n.right, fields, rec);
    case Condition::Node::Compare: {
        int c = compare(eval(*n.left, fields, rec), eval(*n.right, fields, rec));
        if (n.op == "==") return c == 0;
        if (n.op == "!=") return c != 0;
        if (n.op == "<") return c < 0;
        if (n.op == "<=") return c <= 0;
        if (n.op == ">") return c > 0;
        // parseCompare leaves `>=` as the one operator still possible here.
        return c >= 0;
    }
    default: return eval(n, fields, rec).truth();
    }
}

Value eval(const Condition::Node& n, const std::vector<FieldDef>& fields, const FieldSource& rec) {
    if (n.kind == Condition::Node::Field) {
        const uint8_t* p = nullptr;
        size_t len = 0;
        rec.field(size_t(n.field), p, len);
        return fieldValue(fields[size_t(n.field)], p, len);
    }
    if (n.kind == Condition::Node::Constant) return n.constant;
    // Logic used as an operand becomes the integer 1 or 0, which is how `(a && b) == 1` gets its
    // value.
    Value v;
    v.i = truth(n, fields, rec) ? 1 : 0;
    return v;
}
} // namespace

bool Condition::evaluate(const FieldSource& record) const { return root_ ? truth(*root_, fields_, record) : true; }

} // namespace isam
