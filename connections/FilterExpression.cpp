#include "connections/FilterExpression.hpp"

#include <array>
#include <vector>

#include "connections/TextSearch.hpp"

namespace fennock::connections {
namespace {

// The expression is read as a sequence of pieces without ever building the spaced text: a
// "(" ends the piece it closes (a space follows it) and a ")" begins a new piece (a space
// precedes it), so a parenthesis is cut off on its inner side only ("x(" and ")x" stay whole).
// Pieces are views into the expression; nothing is copied.
enum class Kind { Word, Open, Close, And, Or, End };

struct Piece {
    Kind kind;
    std::string_view text;  // the trimmed word
};

// What a byte means to the splitter.
enum CharClass : unsigned char { kText, kSeparator, kOpen, kClose };

constexpr std::array<unsigned char, 256> kCharClasses = [] {
    std::array<unsigned char, 256> table{};
    for (char c : {' ', '\t', '\n', '\r', '\f'}) table[static_cast<unsigned char>(c)] = kSeparator;
    table['('] = kOpen;
    table[')'] = kClose;
    return table;
}();

constexpr unsigned char charClass(char c) { return kCharClasses[static_cast<unsigned char>(c)]; }

constexpr bool isBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

class Pieces {
  public:
    explicit Pieces(std::string_view expression) : text_(expression) {}

    Piece next() {
        const char* const data = text_.data();
        const std::size_t size = text_.size();
        std::size_t pos = pos_;
        while (pos < size && charClass(data[pos]) == kSeparator) ++pos;
        if (pos == size) {
            pos_ = pos;
            return {Kind::End, {}};
        }
        const std::size_t start = pos;
        // The first byte always belongs to the piece; a "(" is a piece of its own.
        if (charClass(data[pos++]) != kOpen) {
            while (pos < size) {
                unsigned char k = charClass(data[pos]);
                if (k == kText) {
                    ++pos;
                    continue;
                }
                if (k == kOpen) ++pos;
                break;
            }
        }
        pos_ = pos;
        Piece piece = classify(std::string_view(data + start, pos - start));
        word_ = piece.text;
        return piece;
    }

  private:
    static Piece classify(std::string_view piece) {
        // Other control characters at either end are trimmed off as well; a piece that is
        // then "(" or "&&" counts as that.
        if (isBlank(piece.front()) || isBlank(piece.back())) {
            while (!piece.empty() && isBlank(piece.front())) piece.remove_prefix(1);
            while (!piece.empty() && isBlank(piece.back())) piece.remove_suffix(1);
        }
        if (piece.size() == 1) {
            if (piece[0] == '(') return {Kind::Open, {}};
            if (piece[0] == ')') return {Kind::Close, {}};
        } else if (piece.size() == 2 && piece[0] == piece[1]) {
            if (piece[0] == '&') return {Kind::And, {}};
            if (piece[0] == '|') return {Kind::Or, {}};
        }
        return {Kind::Word, piece};
    }

  public:
    // The value of the word last answered by next().
    bool wordValue(std::string_view line) const;

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::string_view word_;  // the word last answered
};

bool wordValue(std::string_view line, std::string_view word) {
    if (!word.empty() && word.front() == '!') {
        return !containsText(line, word.substr(1));
    }
    return containsText(line, word);
}

bool Pieces::wordValue(std::string_view line) const { return connections::wordValue(line, word_); }

// Checks and evaluates in one pass. The structure is checked piece by piece (operands, words
// or groups, alternate with operators; parentheses balance; no group is empty), all the way to
// the end even when the value is decided early. The value is worked out with short-circuit:
// once an and-chain is false the rest of it is skipped up to the next "||" of its group, once
// an and-chain is true the rest of its group is skipped. A chain or group is entered only
// while its outcome is still open, so the state of every enclosing level is known (the
// or-chain so far false, the and-chain so far true) and no stack is needed however deep the
// parentheses go.
template <typename PieceSource>
bool checkAndEvaluate(std::string_view line, PieceSource pieces) {
    enum class Skip { None, RestOfChain, RestOfGroup };
    std::size_t depth = 0;
    bool wantOperand = true;  // at the start, after an operator and after "("
    Skip skip = Skip::None;
    std::size_t skipDepth = 0;  // the depth of the chain or group being skipped
    bool value = false;         // the last operand's value while nothing is skipped
    for (;;) {
        Piece p = pieces.next();
        switch (p.kind) {
            case Kind::Word:
                if (!wantOperand) return false;
                wantOperand = false;
                if (skip == Skip::None) value = pieces.wordValue(line);
                break;
            case Kind::Open:
                if (!wantOperand) return false;
                ++depth;
                break;
            case Kind::Close:
                if (wantOperand || depth == 0) return false;
                if (skip != Skip::None && depth == skipDepth) {
                    // The group ends, and with it the skip: its value is the operand now.
                    value = skip == Skip::RestOfGroup;
                    skip = Skip::None;
                }
                --depth;
                break;
            case Kind::And:
                if (wantOperand) return false;
                wantOperand = true;
                if (skip == Skip::None && !value) {
                    skip = Skip::RestOfChain;
                    skipDepth = depth;
                }
                break;
            case Kind::Or:
                if (wantOperand) return false;
                wantOperand = true;
                if (skip == Skip::None) {
                    if (value) {
                        skip = Skip::RestOfGroup;
                        skipDepth = depth;
                    }
                } else if (skip == Skip::RestOfChain && depth == skipDepth) {
                    skip = Skip::None;  // the next chain of the group begins
                }
                break;
            case Kind::End:
                if (wantOperand || depth != 0) return false;  // also: no pieces at all
                return skip == Skip::None ? value : skip == Skip::RestOfGroup;
        }
    }
}

// The pieces of an expression read once before.
class StoredPieces {
  public:
    explicit StoredPieces(const std::vector<CompiledFilter::Piece>& pieces) : pieces_(pieces) {}
    Piece next() {
        if (at_ == pieces_.size()) return {Kind::End, {}};
        const auto& p = pieces_[at_++];
        last_ = &p;
        return {static_cast<Kind>(p.kind), p.text};
    }
    bool wordValue(std::string_view line) const {
        return last_->finder.foundIn(line) != last_->negated;
    }

  private:
    const std::vector<CompiledFilter::Piece>& pieces_;
    std::size_t at_ = 0;
    const CompiledFilter::Piece* last_ = nullptr;
};

}  // namespace

bool isMatch(std::string_view line, std::optional<std::string_view> expression) {
    if (!expression) return true;
    return checkAndEvaluate(line, Pieces(*expression));
}

void CompiledFilter::assign(std::optional<std::string_view> expression) {
    pieces_.clear();
    present_ = expression.has_value();
    if (!present_) return;
    Pieces pieces(*expression);
    for (auto p = pieces.next(); p.kind != Kind::End; p = pieces.next()) {
        CompiledFilter::Piece stored{static_cast<unsigned char>(p.kind), p.text, {}, false};
        if (p.kind == Kind::Word) {
            stored.negated = !p.text.empty() && p.text.front() == '!';
            stored.finder = WordFinder(stored.negated ? p.text.substr(1) : p.text);
        }
        pieces_.push_back(stored);
    }
}

bool CompiledFilter::matches(std::string_view line) const {
    if (!present_) return true;
    return checkAndEvaluate(line, StoredPieces(pieces_));
}

}  // namespace fennock::connections
