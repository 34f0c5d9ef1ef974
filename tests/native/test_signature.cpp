/*
 * Tests parse_signature, which splits a def line, without the def keyword, into a name, parameters
 * and an optional return annotation. Each parameter has a kind, an optional annotation and an
 * optional default kept as written. Text that is not a valid def line throws
 * std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "native/signature.hpp"

namespace quorvex::native {
namespace {

TEST(Signature, TakesADefLineApart) {
    const auto sig = parse_signature(
        "remove_cells(self, mask: list[bool | ArrayLike] | Callable[[meshio.CellBlock], bool | ArrayLike], "
        "invert_mask: bool = False) -> None");
    EXPECT_EQ(sig.name, "remove_cells");
    ASSERT_EQ(sig.parameters.size(), 3u);
    EXPECT_EQ(sig.parameters[1].name, "mask");
    // Commas and brackets inside the annotation do not split parameters, and the text is kept
    // verbatim.
    EXPECT_EQ(*sig.parameters[1].annotation, "list[bool | ArrayLike] | Callable[[meshio.CellBlock], bool | ArrayLike]");
    EXPECT_FALSE(sig.parameters[1].default_text.has_value());
    EXPECT_EQ(*sig.parameters[2].default_text, "False");
    EXPECT_EQ(*sig.returns, "None");
}

TEST(Signature, ParameterKinds) {
    const auto sig = parse_signature("f(a, b=\"x, y\", *args, c, d: int = 1, **kwargs)");
    using P = Parameter;
    const P::Kind kinds[] = {P::positional, P::positional, P::var_positional, P::keyword_only, P::keyword_only,
                             P::var_keyword};
    ASSERT_EQ(sig.parameters.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(sig.parameters[i].kind, kinds[i]) << i;
    // The comma inside the quoted default stays part of it, and so do the quotes.
    EXPECT_EQ(*sig.parameters[1].default_text, "\"x, y\"");
    EXPECT_FALSE(sig.returns.has_value());

    // A bare * makes what follows keyword-only, just as *args does.
    const auto bare = parse_signature("g(a, *, b)");
    EXPECT_EQ(bare.parameters[1].kind, P::keyword_only);
    EXPECT_TRUE(parse_signature("h()").parameters.empty());
}

TEST(Signature, RejectsWhatIsNotADefLine) {
    // Each of these is refused: a missing or unclosed parameter list, a missing name, a plain
    // parameter after a defaulted one, a name starting with a digit, a default on a starred
    // parameter, and an arrow other than ->.
    for (const char* bad : {"f", "f(a", "f(a=1, b)", "f(1a)", "f(*a=1)", "f(a) => x", "(a)"})
        EXPECT_THROW(parse_signature(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace quorvex::native
