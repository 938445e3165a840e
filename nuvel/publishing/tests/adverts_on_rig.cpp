/*
 * Forwards the proxy's video calls and a host's passport request to the advertising library
 * through NodeRig::OnGui. The proxy's entries are captureless lambdas, so they find their rig
 * through gRig, which BindAdvertsOnRig sets and UnbindAdverts clears. RigPassportHost keeps its
 * own rig reference and works without that binding.
 */
#include "nuvel/publishing/tests/adverts_on_rig.h"

#include "handbill/Handbill.h"

namespace publishing::test {

namespace {

// The proxy binds plain function pointers: the rig they reach is this one.
rosterly_test::NodeRig* gRig = nullptr;

// -100: the call did not end in time.
template <class F>
int OnRig(F fn) {
  const auto r = gRig->OnGui([&] { return fn(); });
  return r ? *r : -100;
}

}  // namespace

void BindAdvertsOnRig(TCoreProxy& proxy, rosterly_test::NodeRig& rig) {
  gRig = &rig;
  TAdverFunctions f;
  f.QueryMovieTypeCount = [](const char* key) { return OnRig([&] { return ::QueryMovieTypeCount(key); }); };
  f.QueryMovieType = [](int index, char* id, char* name) {
    return OnRig([&] { return ::QueryMovieType(index, id, name); });
  };
  f.BeginWriteMovieURL = [] {
    // OnRig hands back an int, so calls without a result return 0 here; the value is then dropped.
    OnRig([] {
      ::BeginWriteMovieURL();
      return 0;
    });
  };
  f.AddMovieURLToBuf = [](const char* t1, const char* t2, int number, const char* t3, const char* t4,
                          const char* t5, const char* t6, const char* t7, const char* t8, const char* t9) {
    OnRig([&] {
      ::AddMovieURLToBuf(t1, t2, number, t3, t4, t5, t6, t7, t8, t9);
      return 0;
    });
  };
  f.SubmitWriteMovieURL = [](int passport) { return OnRig([&] { return ::SubmitWriteMovieURL(passport); }); };
  proxy.BindAdverFunctions(f);
}

void UnbindAdverts(TCoreProxy& proxy) {
  // The empty table goes in before gRig is cleared, because the bound entries dereference gRig
  // without a check.
  proxy.BindAdverFunctions(TAdverFunctions{});
  gRig = nullptr;
}

int RigPassportHost::GetUploadPassport(int32_t company, int32_t paper, const std::string& nameGbk,
                                       const std::string& passwordGbk, int32_t& passport) {
  ++passportCalls;
  int out = 0;
  const auto r = rig_.OnGui(
      [&] { return ::GetUploadPassport_Sync(company, paper, nameGbk.c_str(), passwordGbk.c_str(), &out); });
  // Written whatever the result, so a refusal can overwrite the caller's passport, with 0 if the
  // library set nothing.
  passport = out;
  return r ? *r : -100;
}

}  // namespace publishing::test
