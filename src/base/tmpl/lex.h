#ifndef PROMSPECT_BASE_TMPL_LEX_H_
#define PROMSPECT_BASE_TMPL_LEX_H_

// Tokens of the double-brace notation, for the parser.

#include <string>
#include <string_view>
#include <vector>

#include "base/tmpl/tmpl.h"

namespace tmpl::internal {

// The lexer and the parser report a problem by throwing ParseError; ParseInto,
// the only entry point, turns it into a status. A descent twenty calls deep
// would otherwise test a status after every call.
struct ParseError {
  int pos;
  std::string msg;
};

[[noreturn]] void Fail(int pos, std::string msg);

enum class T {
  kText, kLeft, kRight, kIdent, kField, kVar, kDot, kString, kNumber, kChar, kBool, kNil,
  kPipe, kLParen, kRParen, kAssign, kDeclare, kComma, kKeyword, kEOF,
};

struct Token {
  T type;
  int pos;
  int end;
  std::string val;  // text, identifier, field name, variable, decoded string, keyword
  bool space_before = false;
};

// The template text as text tokens and action tokens, trim markers applied
// and comments dropped, ending with kEOF.
std::vector<Token> Lex(std::string_view src);

// The value of a number token: an integer unless it has a point or exponent.
Value ParseNumber(const Token& t);

// A token as error messages quote it.
std::string Describe(const Token& t);

bool IsSpace(char c);

}  // namespace tmpl::internal

#endif  // PROMSPECT_BASE_TMPL_LEX_H_
