// Wildcard host names matched label by label, without regard to ASCII case:
// "?" stands for exactly one character and "*" for one or more, neither ever
// for a "."; every other character stands for itself. The work is bounded by
// the product of the label lengths; nothing is compiled or allocated.
#pragma once

#include <string_view>

// One label against one pattern label (no "." in either).
bool MatchLabelGlob(std::string_view pattern, std::string_view label);
// The whole host against the whole pattern: the same number of labels, each
// matching its pattern label.
bool MatchHostPattern(std::string_view pattern, std::string_view host);
inline bool HasWildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

// Name comparisons of the resolver library (ns_samename, ns_samedomain), in
// ASCII case: equal names when final unescaped dots are ignored; a name
// within a domain when it equals it or lies below it (every name lies within
// the root, "" or ".").
bool SameHostName(std::string_view a, std::string_view b);
bool SameDomain(std::string_view name, std::string_view domain);
