// Every user-facing text by dotted key ("cli.option.refused"), in the selected language.
// English is built in; a language file "i18n/<code>.json" (one flat object from keys to texts) is
// laid over it at start-up. Texts may be printf formats or {name} templates; lookup never formats.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace xk {

// The text of the key in the selected language. A key no table holds comes back as the key
// itself (and is remembered), never null and never an English fallback. The pointer stays valid
// until the next loadLanguage. Safe to call from several threads.
const char* tr(const char* key);

// The built-in English text of the key whatever the language; the argument itself when absent.
const char* trEnglish(const char* key);

// Where a text's words come from: trEnglish for what a run record keeps (stored files rely on its
// English), tr for what a reader is shown.
using TextLookup = const char* (*)(const char* key);

// Selects the language: the requested code, or the operating system's when empty. "en" reads no
// file. A code that is not plain (letters, digits, '-', '_', at most 16 characters) keeps English
// with a warning. A translated text whose printf conversions differ from the English text's is
// not taken. A missing or empty file keeps English and "en" (with one line on standard error when
// the code was requested, not taken from the locale); a malformed one keeps English but reports the
// requested code. Start-up calls it once, before other threads exist.
void loadLanguage(const std::string& requested);

std::string currentLanguage();

// The built-in English table: every key with its text, keys in byte order.
const std::map<std::string, std::string>& englishTexts();

// The printf conversions of a text in order, each as its length modifier and conversion letter
// ("*" for a width or precision taken from the arguments); "%%" is not a conversion. A translated
// format is taken only when this list equals its English text's.
std::vector<std::string> printfConversions(const std::string& text);

// The language of the user's locale: LC_ALL, LC_MESSAGES, then LANG ("pt_BR.UTF-8" gives "pt");
// "C", "POSIX" and nothing give "en".
std::string osLanguage();

}  // namespace xk
