#pragma once
// Our style sheets name their font families in order of preference, for every computer. WebKit looks
// the families of a list up one after the other for each size and weight a page uses, until one is
// there, and a lookup of a family this computer lacks costs it a few milliseconds each time: on a
// computer without the first families, most of a page's first style. The shell serves the sheets with
// the families this computer lacks taken out of their lists; the page draws the same, as WebKit would
// have passed over them.
#include <functional>
#include <string>
#include <string_view>

namespace corvella::fonts {

// Whether this computer has a font family of that name.
using FamilyPresent = std::function<bool(std::string_view family)>;

// The sheet with each named family that `present` says is missing taken out of the font lists of
// its `font` and `font-family` declarations and of the custom properties that hold a font list
// (whose last family is a generic one). A generic family, a var() and the last family of a list
// always stay; so does everything else of the sheet, byte for byte. A sheet with @font-face rules
// comes back unchanged: the families it makes are the page's own.
std::string without_missing_families(std::string_view css, const FamilyPresent& present);

}  // namespace corvella::fonts
