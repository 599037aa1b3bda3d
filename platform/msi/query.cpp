/*
 * Turns the installer's SQL text into a SQLite statement whose values are bound later.
 * CompileQuery bounds the length, Tokenize splits the text, and Compiler walks the tokens once by
 * recursive descent, appending to the statement as it goes. The table is looked up through the
 * caller's callback before a column is resolved, because a column is written out only if the
 * table's list has it. Values enter the statement only as '?', with slots recorded in the same
 * order. A failure at any step gives no query, and the partly built text is dropped with the
 * compiler.
 */
#include "platform/msi/query.h"

#include <algorithm>
#include <cwctype>

#include "platform/base/text.h"

namespace platform::msi::detail {
namespace {

// Names and text are held without their quotes. `number` counts only for kInteger, and a default
// Token is the end mark.
struct Token {
  enum class Kind { kName, kQuotedName, kText, kInteger, kMarker, kSymbol, kEnd };
  Kind kind = Kind::kEnd;
  std::wstring text;
  int number = 0;
};

// Compares ASCII ranges, so the locale does not change what a name may hold.
bool NameStart(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_';
}
bool NameChar(wchar_t c) {
  return NameStart(c) || (c >= L'0' && c <= L'9');
}
bool Digit(wchar_t c) {
  return c >= L'0' && c <= L'9';
}

// Splits the query into tokens; nothing for a character outside the grammar.
std::optional<std::vector<Token>> Tokenize(std::wstring_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const wchar_t c = text[i];
    if (c == L' ' || c == L'\t' || c == L'\r' || c == L'\n') {
      ++i;
      continue;
    }
    Token token;
    if (NameStart(c)) {
      const std::size_t start = i;
      while (i < text.size() && NameChar(text[i])) ++i;
      // Keywords come out as kName too; the parser tells them apart by where they stand.
      token.kind = Token::Kind::kName;
      token.text = text.substr(start, i - start);
    } else if (c == L'`') {
      // An empty name is refused, but anything else between backquotes is taken, so a keyword or a
      // name with spaces can be used this way.
      const std::size_t close = text.find(L'`', i + 1);
      if (close == std::wstring_view::npos || close == i + 1) return std::nullopt;
      token.kind = Token::Kind::kQuotedName;
      token.text = text.substr(i + 1, close - i - 1);
      i = close + 1;
    } else if (c == L'\'') {
      // The first quote closes the text: 'it''s' becomes the two tokens it and s, which no rule
      // accepts side by side. Empty text is allowed here.
      const std::size_t close = text.find(L'\'', i + 1);
      if (close == std::wstring_view::npos) return std::nullopt;
      token.kind = Token::Kind::kText;
      token.text = text.substr(i + 1, close - i - 1);
      for (wchar_t t : token.text)
        if (t < 0x20 || t == 0x7F) return std::nullopt;
      i = close + 1;
    } else if (Digit(c) || (c == L'-' && i + 1 < text.size() && Digit(text[i + 1]))) {
      // A minus counts as a sign only directly before a digit, so `--` and `- 5` fall through to
      // the refusal at the end.
      const std::size_t start = i;
      ++i;
      while (i < text.size() && Digit(text[i])) ++i;
      // Refuses 12ab as a whole instead of splitting it into 12 and ab.
      if (i < text.size() && NameChar(text[i])) return std::nullopt;
      long long value = 0;
      for (std::size_t j = start + (c == L'-' ? 1 : 0); j < i; ++j) {
        value = value * 10 + (text[j] - L'0');
        // Checked after each digit, so a long run of digits stops here before `value` can
        // overflow.
        if (value > 0x80000000LL) return std::nullopt;
      }
      if (c == L'-') value = -value;
      // The range is symmetric: -2147483648 passes the loop above but is refused here, as is
      // +2147483648.
      if (value > 0x7FFFFFFFLL || value < -0x7FFFFFFFLL) return std::nullopt;
      token.kind = Token::Kind::kInteger;
      token.number = static_cast<int>(value);
      token.text = text.substr(start, i - start);
    } else if (c == L'?') {
      token.kind = Token::Kind::kMarker;
      ++i;
    } else if (c == L'<' || c == L'>') {
      token.kind = Token::Kind::kSymbol;
      token.text = c;
      ++i;
      // Joins <=, >= and <>; a > followed by < stays two tokens.
      if (i < text.size() && (text[i] == L'=' || (c == L'<' && text[i] == L'>')))
        token.text += text[i++];
    } else if (c == L'=' || c == L',' || c == L'(' || c == L')' || c == L'*' || c == L'.') {
      token.kind = Token::Kind::kSymbol;
      token.text = c;
      ++i;
    } else {
      return std::nullopt;
    }
    tokens.push_back(std::move(token));
  }
  // The closing kEnd token means the list is never empty, so the parser can look at the current
  // token without a bounds check.
  tokens.push_back(Token{});
  return tokens;
}

std::string Quoted(const std::string& name) {
  return QuoteName(name);
}

// `keyword` must be given in upper case, since only `text` is folded.
bool SameKeyword(const std::wstring& text, std::wstring_view keyword) {
  if (text.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (static_cast<wchar_t>(std::towupper(text[i])) != keyword[i]) return false;
  return true;
}

// Words with no rule in the compiler, such as UPDATE or DROP, are listed as well, so they cannot
// pass as plain names; a column called that needs backquotes.
constexpr std::wstring_view kKeywords[] = {
    L"SELECT", L"DISTINCT", L"FROM",   L"WHERE",  L"AND",    L"OR",   L"IS",
    L"NOT",    L"NULL",     L"ORDER",  L"BY",     L"INSERT", L"INTO", L"VALUES",
    L"DELETE", L"TEMPORARY", L"UPDATE", L"SET",   L"CREATE", L"DROP", L"TABLE"};

// Good for one query. Methods returning false may already have consumed tokens and appended SQL;
// there is no backtracking, so each caller must pass the failure up. `columns_of` is kept by
// reference and must outlive the object.
class Compiler {
 public:
  Compiler(std::vector<Token> tokens, const ColumnsOf& columns_of)
      : tokens_(std::move(tokens)), columns_of_(columns_of) {}

  std::optional<CompiledQuery> Compile() {
    bool ok = false;
    if (Keyword(L"SELECT")) {
      ok = Select();
    } else if (Keyword(L"INSERT")) {
      ok = Insert();
    } else if (Keyword(L"DELETE")) {
      ok = Delete();
    }
    // Leftover tokens are an error: in `FROM Feature, MoveFile` the comma is still unread here.
    if (!ok || Peek().kind != Token::Kind::kEnd) return std::nullopt;
    // A member is not moved implicitly on return; after this the object holds no usable query.
    return std::move(query_);
  }

 private:
  // `at_` stays in range because it advances only past a token already known not to be kEnd.
  const Token& Peek() const { return tokens_[at_]; }
  const Token& Take() { return tokens_[at_ < tokens_.size() - 1 ? at_++ : at_]; }

  // Consumes the word only on a match, so alternatives can be tried in turn. A backquoted word
  // does not match.
  bool Keyword(std::wstring_view word) {
    if (Peek().kind != Token::Kind::kName || !SameKeyword(Peek().text, word)) return false;
    ++at_;
    return true;
  }
  bool Symbol(std::wstring_view symbol) {
    if (Peek().kind != Token::Kind::kSymbol || Peek().text != symbol) return false;
    ++at_;
    return true;
  }
  static bool IsKeyword(const std::wstring& text) {
    return std::any_of(std::begin(kKeywords), std::end(kKeywords),
                       [&](std::wstring_view keyword) { return SameKeyword(text, keyword); });
  }
  // A plain name that is not a keyword, or a backquoted one.
  std::optional<std::string> Name() {
    const Token& token = Peek();
    if (token.kind == Token::Kind::kQuotedName ||
        (token.kind == Token::Kind::kName && !IsKeyword(token.text))) {
      ++at_;
      return WideToUtf8(token.text);
    }
    return std::nullopt;
  }

  bool Table() {
    auto name = Name();
    if (!name) return false;
    // The database's own tables are no package table.
    std::string lower = *name;
    // SQLite ignores case in names, so the prefix is compared in lower case and SQLITE_MASTER is
    // refused too.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.rfind("sqlite_", 0) == 0) return false;
    auto columns = columns_of_(*name);
    if (!columns) return false;
    // Stored as written in the query; Resolve compares a column's qualifier with this exact
    // spelling.
    query_.table = *name;
    columns_ = std::move(*columns);
    return true;
  }

  // A column reference as written, checked once the table is known.
  struct ColumnName {
    std::optional<std::string> table;
    std::string column;
  };
  // Only reads the name, because SELECT lists its columns before FROM tells which table they
  // belong to.
  std::optional<ColumnName> ColumnRef() {
    auto first = Name();
    if (!first) return std::nullopt;
    if (!Symbol(L".")) return ColumnName{std::nullopt, *first};
    auto second = Name();
    if (!second) return std::nullopt;
    return ColumnName{*first, *second};
  }
  // Needs Table() to have succeeded. The match is case-sensitive, and the result is qualified even
  // when the query was not: Title in Feature becomes "Feature"."Title".
  std::optional<std::string> Resolve(const ColumnName& name) const {
    if (name.table && *name.table != query_.table) return std::nullopt;
    if (std::find(columns_.begin(), columns_.end(), name.column) == columns_.end())
      return std::nullopt;
    return Quoted(query_.table) + "." + Quoted(name.column);
  }

  // A value: its '?' appended to the statement, its slot recorded.
  bool ValueSlot() {
    const Token& token = Peek();
    CompiledQuery::Slot slot;
    switch (token.kind) {
      case Token::Kind::kMarker:
        slot.marker = ++query_.markers;
        break;
      case Token::Kind::kText:
        // Empty text leaves the literal null, the same slot that the NULL keyword gives.
        if (!token.text.empty()) slot.literal = token.text;
        break;
      case Token::Kind::kInteger:
        slot.literal = token.number;
        break;
      default:
        if (token.kind == Token::Kind::kName && SameKeyword(token.text, L"NULL")) break;
        return false;
    }
    ++at_;
    query_.slots.push_back(std::move(slot));
    query_.sql += "?";
    return true;
  }

  bool Operand() {
    const Token& token = Peek();
    if (token.kind == Token::Kind::kQuotedName ||
        (token.kind == Token::Kind::kName && !IsKeyword(token.text))) {
      auto name = ColumnRef();
      if (!name) return false;
      auto column = Resolve(*name);
      if (!column) return false;
      query_.sql += *column;
      return true;
    }
    return ValueSlot();
  }

  // AND binds tighter than OR, as in SQLite, so the operators can be copied in order without
  // adding parentheses.
  bool Or(int depth) {
    // Stops the recursion. Where() starts at 1 and each parenthesis adds one, so 63 open
    // parentheses reach 64, the last depth that passes.
    if (depth > kMaxQueryNesting) return false;
    if (!And(depth)) return false;
    while (Keyword(L"OR")) {
      query_.sql += " OR ";
      if (!And(depth)) return false;
    }
    return true;
  }
  bool And(int depth) {
    if (!Primary(depth)) return false;
    while (Keyword(L"AND")) {
      query_.sql += " AND ";
      if (!Primary(depth)) return false;
    }
    return true;
  }
  bool Primary(int depth) {
    if (Symbol(L"(")) {
      query_.sql += "(";
      if (!Or(depth + 1) || !Symbol(L")")) return false;
      query_.sql += ")";
      return true;
    }
    // A comparison of two operands (one a column, as the installer requires),
    // or a column's IS [NOT] NULL.
    const bool left_column = Peek().kind == Token::Kind::kQuotedName ||
                             (Peek().kind == Token::Kind::kName && !IsKeyword(Peek().text));
    if (!Operand()) return false;
    // IS is read only after a column; `5 IS NULL` goes on to the operator check and fails there.
    if (left_column && Keyword(L"IS")) {
      const bool negated = Keyword(L"NOT");
      if (!Keyword(L"NULL")) return false;
      query_.sql += negated ? " IS NOT NULL" : " IS NULL";
      return true;
    }
    static constexpr std::wstring_view kOperators[] = {L"=", L"<>", L"<", L">", L"<=", L">="};
    // Commas, dots and parentheses are symbols too, so the operator must be in the list before its
    // text is copied.
    const Token& op = Peek();
    if (op.kind != Token::Kind::kSymbol ||
        std::find(std::begin(kOperators), std::end(kOperators), op.text) == std::end(kOperators))
      return false;
    query_.sql += " " + WideToUtf8(op.text) + " ";
    ++at_;
    const bool right_column = Peek().kind == Token::Kind::kQuotedName ||
                              (Peek().kind == Token::Kind::kName && !IsKeyword(Peek().text));
    if (!Operand()) return false;
    // `1 = 1` is refused here, although its SQL has already been appended.
    return left_column || right_column;
  }

  bool Where() {
    if (!Keyword(L"WHERE")) return true;
    query_.sql += " WHERE ";
    return Or(1);
  }

  bool Select() {
    query_.kind = CompiledQuery::Kind::kSelect;
    const bool distinct = Keyword(L"DISTINCT");
    bool all = false;
    std::vector<ColumnName> selected;
    if (Symbol(L"*")) {
      all = true;
    } else {
      do {
        auto name = ColumnRef();
        if (!name) return false;
        selected.push_back(std::move(*name));
      } while (Symbol(L","));
    }
    if (!Keyword(L"FROM") || !Table()) return false;
    query_.sql = distinct ? "SELECT DISTINCT " : "SELECT ";
    if (all) {
      // `*` is written out as the column list, so the result follows the order the callback gave.
      for (std::size_t i = 0; i < columns_.size(); ++i)
        query_.sql += (i ? ", " : "") + Quoted(query_.table) + "." + Quoted(columns_[i]);
    } else {
      for (std::size_t i = 0; i < selected.size(); ++i) {
        auto column = Resolve(selected[i]);
        if (!column) return false;
        query_.sql += (i ? ", " : "") + *column;
      }
    }
    query_.sql += " FROM " + Quoted(query_.table);
    if (!Where()) return false;
    if (Keyword(L"ORDER")) {
      if (!Keyword(L"BY")) return false;
      query_.sql += " ORDER BY ";
      bool first = true;
      do {
        auto name = ColumnRef();
        if (!name) return false;
        auto column = Resolve(*name);
        if (!column) return false;
        query_.sql += (first ? "" : ", ") + *column;
        first = false;
      } while (Symbol(L","));
    }
    return true;
  }

  bool Insert() {
    query_.kind = CompiledQuery::Kind::kInsert;
    if (!Keyword(L"INTO") || !Table()) return false;
    std::vector<std::string> named;
    if (Symbol(L"(")) {
      do {
        auto name = ColumnRef();
        if (!name) return false;
        auto column = Resolve(*name);
        if (!column) return false;
        // Resolve serves only as a check here; the bare name is kept because SQLite's INSERT
        // column list takes no table qualifier.
        named.push_back(name->column);
      } while (Symbol(L","));
      if (!Symbol(L")")) return false;
    } else {
      named = columns_;
    }
    query_.sql = "INSERT INTO " + Quoted(query_.table) + " (";
    for (std::size_t i = 0; i < named.size(); ++i) query_.sql += (i ? ", " : "") + Quoted(named[i]);
    query_.sql += ") VALUES (";
    if (!Keyword(L"VALUES") || !Symbol(L"(")) return false;
    std::size_t values = 0;
    do {
      if (values) query_.sql += ", ";
      // Calls ValueSlot and not Operand, so a column name is no valid value.
      if (!ValueSlot()) return false;
      ++values;
    } while (Symbol(L","));
    // One value per column: (Feature) with ('a', 'b') gives 2 against 1 and fails.
    if (!Symbol(L")") || values != named.size()) return false;
    query_.sql += ")";
    // The word is not put into the SQL; the caller learns of it through this flag alone.
    query_.temporary = Keyword(L"TEMPORARY");
    return true;
  }

  bool Delete() {
    query_.kind = CompiledQuery::Kind::kDelete;
    if (!Keyword(L"FROM") || !Table()) return false;
    query_.sql = "DELETE FROM " + Quoted(query_.table);
    return Where();
  }

  std::vector<Token> tokens_;
  const ColumnsOf& columns_of_;
  std::size_t at_ = 0;
  CompiledQuery query_;
  std::vector<std::string> columns_;
};

}  // namespace

// An embedded double quote is doubled, so a"b becomes "a""b" and cannot end the name early.
std::string QuoteName(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::optional<CompiledQuery> CompileQuery(std::wstring_view query, const ColumnsOf& columns_of) {
  // Comes first, so the work and memory of tokenizing are bounded by the limit as well.
  if (query.size() > kMaxQueryLength) return std::nullopt;
  auto tokens = Tokenize(query);
  if (!tokens) return std::nullopt;
  return Compiler(std::move(*tokens), columns_of).Compile();
}

}  // namespace platform::msi::detail
