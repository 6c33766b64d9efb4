// The word lists and word functions shared by the lexical metrics (verbosity,
// hedging, compressibility): stock preamble phrases, filler words, articles
// and hedge expressions, all lower case and compared after lower-casing, plus
// the normalisation that trims a word to its letters.
// Thread-safety: constants and pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kf {

// Stock openings and pleasantries, in the order they are tried. "sure,"
// carries its comma.
inline constexpr std::array<std::string_view, 13> PREAMBLE_PHRASES = {
    "let me",          "i need to",           "i should",  "i will now",
    "i'd be happy to", "i would be happy to", "certainly", "absolutely",
    "great question",  "happy to help",       "of course", "sure,",
    "i can help"};

// Filler adverbs (a set: the order carries no meaning).
inline constexpr std::array<std::string_view, 17> FILLER_WORDS = {
    "just",      "very",       "quite",       "really",      "simply",      "rather",
    "clearly",   "actually",   "moreover",    "somewhat",    "obviously",   "basically",
    "literally", "needlessly", "essentially", "furthermore", "additionally"};

inline constexpr std::array<std::string_view, 3> ARTICLES = {"a", "an", "the"};

// Softening expressions, in the order they are tested. Only the entries
// without a space can match a single word.
inline constexpr std::array<std::string_view, 11> HEDGE_EXPRESSIONS = {
    "might",     "could",     "perhaps",  "possibly",   "i think",      "it seems",
    "i believe", "seemingly", "probably", "it appears", "it would seem"};

// The part of `word` from its first through its last alphabetic character
// (ASCII letters, or characters above U+007F with the Unicode Alphabetic
// property); empty when it holds none. A view into `word`:
// "Really," -> "Really", "(very)" -> "very", "don't!" -> "don't", "x86" -> "x".
std::string_view trim_to_letters(std::string_view word);

// The normalised form of a word: trim_to_letters, then full Unicode
// lower-casing. "Really," -> "really"; "42" -> "".
std::string normalised_word(std::string_view word);

bool is_filler_word(std::string_view normalised);
bool is_article(std::string_view normalised);
// Whether `normalised` equals one of the HEDGE_EXPRESSIONS without a space.
bool is_single_word_hedge(std::string_view normalised);

// Whether the lower-cased `lowered`, after any leading white space, starts
// byte-wise with one of PREAMBLE_PHRASES.
bool starts_with_preamble_phrase(std::string_view lowered);

// The number of non-overlapping occurrences of `needle` (not empty) in
// `haystack`, found left to right; no word boundaries needed.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle);

}  // namespace kf
