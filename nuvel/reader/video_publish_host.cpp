/*
 * Bridges the core proxy's calls to the types video publishing works with, converting GBK text and
 * emptying the queue of share answers.
 */
#include "nuvel/reader/video_publish_host.h"

#include "platform/codepage.h"

int TCoreProxyVideoHost::QueryMovieType(int index, std::string& code, std::string& name) {
  std::string c, n;
  const int r = proxy_.QueryMovieType(index, &c, &n);
  if (r != 1) return r;
  // `code` may already be written when the name fails, so callers must go by the result.
  if (!plat::GbkToUtf8(c, code) || !plat::GbkToUtf8(n, name)) return 0;
  return r;
}

void TCoreProxyVideoHost::AddMovieURLToBuf(const std::array<std::string, 10>& texts) {
  std::string t[10];
  for (size_t i = 0; i < 10; ++i) t[i] = texts[i];
  proxy_.AddMovieURLToBuf(t);
}

std::vector<publishing::TShareAnswer> TCoreProxyVideoHost::TakeShareAnswers() {
  std::vector<TShareURLRec> taken;
  // Only the swap runs under the lock; the answers are built afterwards from the private copy.
  proxy_.LockShareList(true);
  taken.swap(proxy_.ShareURLList());
  proxy_.LockShareList(false);
  std::vector<publishing::TShareAnswer> answers;
  answers.reserve(taken.size());
  for (TShareURLRec& r : taken) answers.push_back({std::move(r.name), std::move(r.url), r.code});
  return answers;
}
