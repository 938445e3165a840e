#pragma once
// The account record's texts as the account dialogs fill and show them: trimmed, in GBK,
// cut to the byte limit of their field without splitting a character.
#include <QString>
#include <cstddef>
#include <string>

#include "rosterly/NodeRecords.h"

// The GBK bytes of `gbk` cut to at most `limit` bytes at a character boundary.
std::string CutGbkText(const std::string& gbk, size_t limit);
// `text` trimmed, in GBK, cut to `limit` bytes, written zero-terminated into a field of
// `fieldSize` bytes (limit < fieldSize).
void PutAccountText(char* field, size_t fieldSize, size_t limit, const QString& text);
// A field's text up to its first zero (or its whole width), for display.
QString AccountText(const char* field, size_t fieldSize);

// What the registration and settings dialogs put into the record; empty texts stay empty.
struct TAccountTexts {
  QString id, password, name, nickName, birth, province, city, officeTel, homeTel, mobile, homeUrl, email,
      question, answer;
  int sexItem = 0;  // 0 "男" gives 0, any other item 1
};
// Zeroes the record, then fills it with the byte limits of the dialogs.
void FillAccountRecord(account_info& record, const TAccountTexts& texts);

// The province item whose text equals `province`, blanks at both ends aside; -1 for none.
int FindProvinceItem(const QStringList& items, const QString& province);
// The two province lists: the registration dialog's and the profile window's.
QStringList RegistrationProvinces();
QStringList ProfileProvinces();
