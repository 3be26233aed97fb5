#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "connections/FilterExpression.hpp"

// Counts the allocations of the calling thread, so a test can show that a call makes none.
namespace {
thread_local std::size_t allocations = 0;
}

// Not inlined: the compiler would then pair the operator new of a call site with the free()
// inside this delete and warn of a mismatch that the replacement pair does not have.
[[gnu::noinline]] void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace fennock::connections {
namespace {

TEST(FilterExpression, NoExpressionPassesEveryLine) {
    EXPECT_TRUE(isMatch("anything", std::nullopt));
    EXPECT_TRUE(isMatch("", std::nullopt));
}

TEST(FilterExpression, Table) {
    struct Case {
        const char* expression;
        const char* line;
        bool expected;
    } cases[] = {
        // Empty and blank expressions accept nothing.
        {"", "GET /", false},
        {"   ", "GET /", false},
        {" \t\r\n\f", "GET /", false},
        // The example users are shown.
        {"(GET || PUT) && HTTP", "GET /index.html HTTP/1.1", true},
        {"(GET || PUT) && HTTP", "PUT /x HTTP/1.1", true},
        {"(GET || PUT) && HTTP", "DELETE /x HTTP/1.1", false},
        {"(GET || PUT) && HTTP", "PUT /x", false},
        // Without spaces: "(", the word "GET||PUT" and the word ")&&HTTP", so malformed.
        {"(GET||PUT)&&HTTP", "(GET||PUT)&&HTTP", false},
        // Case counts.
        {"error", "ERROR: disk", false},
        {"ERROR", "ERROR: disk", true},
        // Negated words.
        {"!DEBUG", "INFO start", true},
        {"!DEBUG", "DEBUG start", false},
        {"!", "anything", false},
        {"!", "", false},
        {"!!x", "!x", false},
        {"!!x", "x", true},
        // Precedence: && binds tighter, both group left to right.
        {"a || b && c", "a", true},
        {"a || b && c", "b", false},
        {"a || b && c", "bc", true},
        {"(a || b) && c", "a", false},
        {"(a || b) && c", "ac", true},
        {"a && b || c", "c", true},
        {"a && b || c", "a", false},
        {"a && (b || c) && d", "a c d", true},
        {"a && (b || c) && d", "a c", false},
        {"((a))", "a", true},
        {"((a) || (b && (c || d)))", "bd", true},
        {"((a) || (b && (c || d)))", "b", false},
        // Short-circuit must not hide a malformed tail.
        {"a || b b", "a", false},
        {"a && (b", "x", false},
        {"a || (b ||)", "a", false},
        // Negating a group is not part of the language: "!(" is a word.
        {"!(DEBUG)", "INFO", false},
        {"!( DEBUG )", "INFO", false},
        // Parentheses are cut off on their inner side only.
        {"x( && y", "x( y", true},
        {"x( && y", "x y", false},
        {"a && )x", "a )x", true},  // ")x" is a word
        {"a )x", "a )x", false},
        {")(", ")(", true},
        {"f(x)", "f(x)", false},  // pieces "f(", "x", ")"
        // Operators written without spaces are part of the word.
        {"GET&&PUT", "GET&&PUT /", true},
        {"GET&&PUT", "GET PUT", false},
        {"GET &&PUT", "GET &&PUT", false},
        // Words contained in other words are independent tests.
        {"err && !error", "err: short", true},
        {"err && !error", "error: long", false},
        // Keywords of other languages are ordinary words.
        {"error and warning", "error and warning", false},
        {"null", "null pointer", true},
        {"true", "false", false},
        {"not", "nothing", true},
        // Malformed: operators misplaced, groups empty or unbalanced.
        {"&&", "&&", false},
        {"||", "||", false},
        {"a ||", "a", false},
        {"|| a", "a", false},
        {"a && && b", "a b", false},
        {"a || && b", "a b", false},
        {"()", "()", false},
        {"( )", "x", false},
        {"(", "(", false},
        {")", ")", false},
        {"( a", "a", false},
        {"a )", "a", false},
        {"(a) b", "a b", false},
        {"a (b)", "a b", false},
        {"(a)(b)", "a b", false},
        {"(( ))", "x", false},
        // Tabs and line breaks separate words.
        {"a\t&&\nb", "a b", true},
        {"a\tb", "a\tb", false},
        {"a\r\n||\fb", "b", true},
        // Other control characters are trimmed off the words.
        {"\x01"
         "a\x0b && b",
         "a b", true},
        {"\x01(a)", "a", true},
        // UTF-8 words are plain byte sequences.
        {"caf\xC3\xA9 && !th\xC3\xA9", "un caf\xC3\xA9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("expression [") + c.expression + "] line [" + c.line + "]");
        EXPECT_EQ(isMatch(c.line, std::string_view(c.expression)), c.expected);
        // Read once for many lines, as containers do for a batch: the same answer.
        CompiledFilter compiled;
        compiled.assign(std::string_view(c.expression));
        EXPECT_EQ(compiled.matches(c.line), c.expected);
    }
}

TEST(FilterExpression, AllocatesNothing) {
    const std::string line(120, 'x');
    const std::string expression = "((GET || PUT) && HTTP) || !(x || (y && !z)) || (a && b c";
    std::size_t before = allocations;
    bool malformed = isMatch(line, std::string_view(expression));
    bool matched = isMatch(line, std::string_view("(GET || PUT) || !HTTP"));
    EXPECT_EQ(allocations, before);
    EXPECT_FALSE(malformed);
    EXPECT_TRUE(matched);
    // The counter does see allocations.
    std::string probe(100, 'x');
    EXPECT_GT(allocations, before);
}

TEST(FilterExpression, DeepNestingNeedsNoStack) {
    const std::size_t depth = 100000;
    std::string expression(depth, '(');
    expression += "x";
    expression.append(depth, ')');
    EXPECT_TRUE(isMatch("x", std::string_view(expression)));
    EXPECT_FALSE(isMatch("y", std::string_view(expression)));
    expression.pop_back();
    EXPECT_FALSE(isMatch("x", std::string_view(expression)));
}

TEST(FilterExpression, SafeFromManyThreads) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (!isMatch("GET /a HTTP/1.1", std::string_view("(GET || PUT) && HTTP")) ||
                    isMatch("DELETE /a HTTP/1.1", std::string_view("(GET || PUT) && HTTP"))) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace fennock::connections
