// SPDX-License-Identifier: Apache-2.0
// fmt's compiled part, built into the programs that use it: the functions
// that <fmt/format.h> declares and its format-inl.h defines, and the
// templates it declares extern. Debian ships fmt only as a shared library,
// which brings the shared C++ runtime along; velto and the plug-in link the
// C++ runtime statically instead (see cli/CMakeLists.txt), so that a
// process loads only what it runs. The list is that of fmt's own
// src/format.cc for the installed version (9.1).
#include <fmt/format-inl.h>

#if FMT_VERSION / 10000 != 9
#error "the explicit instantiations below are those of fmt 9"
#endif

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

#ifndef FMT_STATIC_THOUSANDS_SEPARATOR
template FMT_API locale_ref::locale_ref(const std::locale& loc);
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;
#endif

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API void buffer<char>::append(const char*, const char*);
template FMT_API void vformat_to(buffer<char>&, string_view,
                                 basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;
template FMT_API void buffer<wchar_t>::append(const wchar_t*, const wchar_t*);

}  // namespace detail
FMT_END_NAMESPACE
