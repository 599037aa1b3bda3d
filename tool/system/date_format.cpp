#include "tool/system/date_format.h"

#include <mutex>
#include <optional>

namespace tool::date_format {

namespace {

struct Formats {
  std::wstring short_date = L"M/d/yyyy";
  std::wstring time = L"h:mm:ss tt";
};

std::mutex& FormatsMutex() {
  static std::mutex mutex;
  return mutex;
}
Formats& Current() {
  static Formats formats;
  return formats;
}

const wchar_t* const kDays[] = {L"Sunday",   L"Monday", L"Tuesday", L"Wednesday",
                                L"Thursday", L"Friday", L"Saturday"};
const wchar_t* const kMonths[] = {L"January",   L"February", L"March",    L"April",
                                  L"May",       L"June",     L"July",     L"August",
                                  L"September", L"October",  L"November", L"December"};

std::wstring Number(unsigned value, std::size_t width) {
  std::wstring text = std::to_wstring(value);
  if (text.size() < width) text.insert(0, width - text.size(), L'0');
  return text;
}

// Expands one run of a picture letter; returns false for letters it does not know.
bool Expand(wchar_t letter, std::size_t count, const SYSTEMTIME& t, bool date, std::wstring* out) {
  if (date) {
    switch (letter) {
      case L'd':
        if (count <= 2) {
          *out += Number(t.wDay, count);
        } else {
          std::wstring name = kDays[t.wDayOfWeek % 7];
          *out += count == 3 ? name.substr(0, 3) : name;
        }
        return true;
      case L'M':
        if (count <= 2) {
          *out += Number(t.wMonth, count);
        } else {
          std::wstring name = t.wMonth >= 1 && t.wMonth <= 12 ? kMonths[t.wMonth - 1] : L"";
          *out += count == 3 ? name.substr(0, 3) : name;
        }
        return true;
      case L'y':
        if (count <= 2) {
          *out += Number(t.wYear % 100, count);
        } else {
          *out += Number(t.wYear, 4);
        }
        return true;
      case L'g':
        *out += L"A.D.";
        return true;
      default:
        return false;
    }
  }
  switch (letter) {
    case L'h':
      *out += Number(t.wHour % 12 == 0 ? 12 : t.wHour % 12, std::min<std::size_t>(count, 2));
      return true;
    case L'H':
      *out += Number(t.wHour, std::min<std::size_t>(count, 2));
      return true;
    case L'm':
      *out += Number(t.wMinute, std::min<std::size_t>(count, 2));
      return true;
    case L's':
      *out += Number(t.wSecond, std::min<std::size_t>(count, 2));
      return true;
    case L't': {
      std::wstring marker = t.wHour < 12 ? L"AM" : L"PM";
      *out += count == 1 ? marker.substr(0, 1) : marker;
      return true;
    }
    default:
      return false;
  }
}

std::wstring Format(const std::wstring& picture, const SYSTEMTIME& time, bool date) {
  std::wstring out;
  for (std::size_t i = 0; i < picture.size();) {
    wchar_t c = picture[i];
    if (c == L'\'') {
      std::size_t j = i + 1;
      for (; j < picture.size(); ++j) {
        if (picture[j] == L'\'') {
          if (j + 1 < picture.size() && picture[j + 1] == L'\'') {
            out += L'\'';
            ++j;
            continue;
          }
          break;
        }
        out += picture[j];
      }
      if (j == i + 1 && j < picture.size()) out += L'\'';  // '' outside text is one quote
      i = j + 1;
      continue;
    }
    std::size_t run = 1;
    while (i + run < picture.size() && picture[i + run] == c) ++run;
    if (!Expand(c, run, time, date, &out)) out.append(run, c);
    i += run;
  }
  return out;
}

}  // namespace

std::wstring GetLocaleShortDateFormat() {
  std::lock_guard lock(FormatsMutex());
  return Current().short_date;
}

std::wstring GetLocaleTimeFormat() {
  std::lock_guard lock(FormatsMutex());
  return Current().time;
}

std::wstring FormatDate(const std::wstring& picture, const SYSTEMTIME& time) {
  return Format(picture, time, true);
}
std::wstring FormatTime(const std::wstring& picture, const SYSTEMTIME& time) {
  return Format(picture, time, false);
}

namespace testing {
void SetLocaleFormats(std::wstring short_date, std::wstring time) {
  std::lock_guard lock(FormatsMutex());
  Current().short_date = std::move(short_date);
  Current().time = std::move(time);
}
void ResetLocaleFormats() {
  std::lock_guard lock(FormatsMutex());
  Current() = Formats();
}
}  // namespace testing

}  // namespace tool::date_format
