/*
 * Answers passport, submission and upload calls from the scripted fields and records what the
 * caller passed, so a test can compare both sides afterwards.
 */
#include "nuvel/publishing/tests/fake_publish_host.h"

namespace publishing::test {

int FakePublishHost::GetUploadPassport(int32_t, int32_t, const std::string&, const std::string&,
                                       int32_t& passport) {
  ++passportCalls;
  // The library writes its out value even when it refuses.
  passport = passportResult == 1 ? passportGranted : 0;
  return passportResult;
}

int FakePublishHost::SubmitWriteURL(int32_t passport, int32_t, const std::string* descriptionGbk,
                                    const std::string&, const std::string&) {
  ++submits;
  submittedPassport = passport;
  // Null and empty descriptions both leave `description` empty; this flag alone tells them apart.
  submittedDescription = descriptionGbk != nullptr;
  description = descriptionGbk ? *descriptionGbk : std::string();
  return submitResult;
}

int FakePublishHost::AddUploadTask(const std::string& localGbk, const std::string& urlGbk,
                                   const std::string& userGbk, const std::string& passwordGbk) {
  uploads.push_back({localGbk, urlGbk, userGbk, passwordGbk});
  // Ids rise by one per upload from the scripted start. Callers read 0 as nothing queued, so the
  // default start is 1.
  return nextTaskId++;
}

}  // namespace publishing::test
