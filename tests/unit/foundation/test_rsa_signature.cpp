// RSA keys and signatures: key forms round-trip, signatures match and verify
// against the openssl command line on the committed test key.
#include <gtest/gtest.h>

#include "PythonOracle.h"
#include "qvCryptSignature.h"
#include "qvCryptUtils.h"

namespace {

// `VX_TEST_DATA_DIR` comes from the build, and every key file these tests load sits under its
// `dkim` folder.
const std::string kKeyDir = std::string(VX_TEST_DATA_DIR) + "/dkim/";

// Turns the file's raw bytes into `TBytes`, the form the key setters take.
TBytes FileBytes(const std::string& APath) {
  const std::string s = testsupport::ReadFileBytes(APath);
  return TBytes(s.begin(), s.end());
}

TBytes Text(const std::string& s) { return TBytes(s.begin(), s.end()); }

// `Init` comes first so that one signature object can sign and then verify in turn, with no state
// left from the earlier call.
TBytes SignText(TqvRsaKey& AKey, TqvCryptApiSignatureRsa& ASig, const std::string& AText) {
  ASig.Init();
  ASig.SetPrivateKey(AKey);
  const TBytes data = Text(AText);
  ASig.Update(data, 0, static_cast<int>(data.size()));
  TBytes sig;
  ASig.Sign(sig);
  return sig;
}

// Uses `TryVerify`, which gives a bad signature back as false; `Verify` throws instead, as the
// last test on the committed key shows.
bool VerifyText(TqvRsaKey& AKey, TqvCryptApiSignatureRsa& ASig, const std::string& AText, const TBytes& ASignature) {
  ASig.Init();
  ASig.SetPublicKey(AKey);
  const TBytes data = Text(AText);
  ASig.Update(data, 0, static_cast<int>(data.size()));
  return ASig.TryVerify(ASignature);
}

template <class F>
EqvCryptError CatchCrypt(F AAction) {
  try {
    AAction();
  } catch (const EqvCryptError& e) {
    return e;
  }
  return EqvCryptError("<none>", 0);
}

// Each test of this fixture starts from the committed 2048-bit private key, loaded from its DER
// form.
class TestKey : public ::testing::Test {
 protected:
  void SetUp() override {
    Key.Init();
    Key.SetRsaPrivateKey(FileBytes(kKeyDir + "test-key.der"));
  }
  TqvCryptApiRsaKey Key;
};

}  // namespace

TEST(RsaKey, GeneratedKeyMovesThroughEveryForm) {
  TqvCryptApiRsaKey key;
  key.Init();
  // The key is generated with the default settings, which the checks below show to be a 1024-bit
  // key.
  key.Generate();
  TBytes priv;
  key.GetRsaPrivateKey(priv);

  TqvCryptApiRsaKey copy;
  copy.Init();
  copy.SetRsaPrivateKey(priv);
  EXPECT_EQ(copy.KeyType, 1);
  EXPECT_EQ(copy.KeyLength, 1024);
  TBytes mod, exp;
  copy.GetRsaPublicKeyParams(mod, exp);
  // A 1024-bit modulus is 1024 / 8 = 128 bytes.
  EXPECT_EQ(mod.size(), 128u);
  // Big-endian bytes 01 00 01 are the exponent 65537.
  EXPECT_EQ(exp, (TBytes{1, 0, 1}));

  // The modulus and exponent alone give the same public key.
  TqvCryptApiRsaKey pub;
  pub.Init();
  // One leading zero byte on the modulus and two on the exponent; these are dropped, so the length
  // stays 1024 and the public key info matches the generated key's.
  TBytes padded = mod;
  padded.insert(padded.begin(), 0);
  pub.SetRsaPublicKeyParams(padded, TBytes{0, 0, 1, 0, 1});
  EXPECT_EQ(pub.KeyLength, 1024);
  TBytes a, b;
  key.GetPublicKeyInfo(a);
  pub.GetPublicKeyInfo(b);
  EXPECT_EQ(a, b);

  TqvSignatureRsaSha256 sig;
  // The same object signs with the private key and then verifies with the rebuilt public key.
  EXPECT_TRUE(VerifyText(pub, sig, "hello", SignText(key, sig, "hello")));

  // A modulus of an odd number of bytes keeps its length.
  // (Its top bit set: the generated modulus's second byte may be zero.)
  TBytes shorter(mod.begin() + 1, mod.end());
  // Setting the top bit keeps the first byte nonzero, so the length is 127 * 8 = 1016 bits and the
  // bytes come back unchanged.
  shorter[0] |= 0x80;
  pub.SetRsaPublicKeyParams(shorter, TBytes{3});
  EXPECT_EQ(pub.KeyLength, 1016);
  pub.GetRsaPublicKeyParams(mod, exp);
  EXPECT_EQ(mod, shorter);
  EXPECT_EQ(exp, TBytes{3});
}

TEST(RsaKey, KeyMadeForSigningSigns) {
  TqvCryptApiRsaKey key;
  // The key type is set before `Init` and `Generate`.
  key.KeyType = 2;
  key.Init();
  key.Generate();
  TqvSignatureRsaSha1 sig;
  const TBytes s = SignText(key, sig, "data");
  EXPECT_TRUE(VerifyText(key, sig, "data", s));
}

TEST(RsaKey, MissingAndBadKeysAreRefused) {
  TqvCryptApiRsaKey empty;
  empty.Init();
  TqvSignatureRsaSha256 sig;
  sig.Init();
  // An initialised but empty key cannot be set as the public key.
  auto e = CatchCrypt([&] { sig.SetPublicKey(empty); });
  EXPECT_EQ(e.ErrorCode, -4);
  EXPECT_EQ(e.Message(), "A key is required to complete the operation");
  EXPECT_EQ(CatchCrypt([&] { empty.SetRsaPrivateKey({}); }).ErrorCode, -4);
  EXPECT_EQ(CatchCrypt([&] { (void)sig.TryVerify(TBytes{1}); }).ErrorCode, -4);
  EXPECT_EQ(CatchCrypt([&] {
              TBytes out;
              sig.Sign(out);
            }).Message(),
            "Key does not exist");

  // Each pair is refused: an empty modulus, 16 zero bytes, an empty exponent, an all-zero exponent
  // and a five-byte exponent. The sizes are printed to show which one failed.
  const TBytes mod(128, 0xC5);
  for (const auto& [m, x] : std::vector<std::pair<TBytes, TBytes>>{
           {{}, {1, 0, 1}}, {TBytes(16, 0), {1, 0, 1}}, {mod, {}}, {mod, {0, 0}}, {mod, {1, 0, 0, 0, 1}}}) {
    TqvCryptApiRsaKey k;
    k.Init();
    e = CatchCrypt([&] { k.SetRsaPublicKeyParams(m, x); });
    EXPECT_EQ(static_cast<uint32_t>(e.ErrorCode), plat::NTE_BAD_DATA) << m.size() << "/" << x.size();
    TBytes out;
    // After the refusal the key still has no public part to give.
    EXPECT_EQ(CatchCrypt([&] { k.GetRsaPublicKey(out); }).ErrorCode, -4);
  }
}

TEST_F(TestKey, SignaturesMatchTheOpensslCommandLine) {
  const std::string message = "From: a@example.com\r\nSubject: test\r\n\r\nbody\r\n";
  const std::string pem = kKeyDir + "test-key.pem";
  TqvSignatureRsaSha256 sha256;
  TqvSignatureRsaSha1 sha1;
  // Signing with the same key and hash is deterministic, so the bytes must equal what the command
  // line makes.
  EXPECT_EQ(SignText(Key, sha256, message),
            Text(testsupport::RunShell("openssl dgst -sha256 -sign " + pem + " -out $OUT $IN", message)));
  EXPECT_EQ(SignText(Key, sha1, message),
            Text(testsupport::RunShell("openssl dgst -sha1 -sign " + pem + " -out $OUT $IN", message)));

  const TBytes cli = Text(testsupport::RunShell("openssl dgst -sha256 -sign " + pem + " -out $OUT $IN", message));
  TqvCryptApiRsaKey pub;
  pub.Init();
  // The committed public key info is that of the 2048-bit test key.
  pub.SetPublicKeyInfo(FileBytes(kKeyDir + "test-key-spki.der"));
  EXPECT_EQ(pub.KeyLength, 2048);
  EXPECT_TRUE(VerifyText(pub, sha256, message, cli));
  // One appended byte makes the same signature fail to verify.
  EXPECT_FALSE(VerifyText(pub, sha256, message + "x", cli));

  sha256.Init();
  sha256.SetPublicKey(pub);
  const TBytes data = Text(message + "x");
  sha256.Update(data, 0, static_cast<int>(data.size()));
  const auto e = CatchCrypt([&] { sha256.Verify(cli); });
  EXPECT_EQ(e.Message(), "Invalid Signature");
  EXPECT_EQ(static_cast<uint32_t>(e.ErrorCode), plat::NTE_BAD_SIGNATURE);
  // An offset of 2 with the full length runs past the end of the data and is caught as an
  // assertion.
  EXPECT_THROW(sha256.Update(data, 2, static_cast<int>(data.size())), EAssertionFailed);
}

TEST_F(TestKey, PublicFormsMatchTheOpensslCommandLine) {
  TBytes spki, pkcs1;
  Key.GetPublicKeyInfo(spki);
  Key.GetRsaPublicKey(pkcs1);
  EXPECT_EQ(spki, FileBytes(kKeyDir + "test-key-spki.der"));
  EXPECT_EQ(pkcs1, Text(testsupport::RunShell(
                       "openssl rsa -in " + kKeyDir + "test-key.pem -RSAPublicKey_out -outform DER -out $OUT", "")));
  TBytes priv;
  Key.GetRsaPrivateKey(priv);
  // The private key exports to exactly the committed DER bytes.
  EXPECT_EQ(priv, FileBytes(kKeyDir + "test-key.der"));

  TqvCryptApiRsaKey k;
  k.Init();
  // The PKCS#1 public form read back gives the same public key info as the private key.
  k.SetRsaPublicKey(pkcs1);
  TBytes again;
  k.GetPublicKeyInfo(again);
  EXPECT_EQ(again, spki);
}

TEST(RsaKey, NonRsaPublicKeysAreRefused) {
  // An Ed25519 key gives well-formed public key info that is not RSA; `<failed>` marks a command
  // that did not run.
  const std::string ed = testsupport::RunShell(
      "openssl genpkey -algorithm ed25519 -out k.pem && openssl pkey -in k.pem -pubout -outform DER -out $OUT", "");
  ASSERT_NE(ed, "<failed>");
  TqvCryptApiRsaKey k;
  k.Init();
  const auto e = CatchCrypt([&] { k.SetPublicKeyInfo(Text(ed)); });
  EXPECT_EQ(e.Message(), "Invalid algorithm specified");
  EXPECT_EQ(static_cast<uint32_t>(e.ErrorCode), plat::NTE_BAD_ALGID);
  // Text that is not DER at all fails in the ASN.1 parser.
  EXPECT_EQ(CatchCrypt([&] { k.SetPublicKeyInfo(Text("garbage")); }).Message(), "ASN1 bad tag value met");
}

// Moduli of an odd number of bytes (1000, 1025 and 2056 bits) and the usual
// 2048: every form the openssl command line writes comes back byte for byte,
// and signatures are the ones it makes.
TEST(RsaKey, KeysOfAnyModulusLengthMatchTheOpensslCommandLine) {
  const std::string message = "From: a@example.com\r\nSubject: sizes\r\n\r\nbody\r\n";
  // A 1025-bit modulus takes 129 bytes, an odd count, and 1000 bits take 125.
  for (const std::string name : {"rsa-1000", "rsa-1025", "test-key", "rsa-2056"}) {
    const std::string pem = kKeyDir + name + ".pem";
    const auto cli = [&](const std::string& ACommand) {
      const std::string out = testsupport::RunShell(ACommand, message);
      EXPECT_NE(out, "<failed>") << ACommand;
      return Text(out);
    };
    // `-traditional` makes openssl write the PKCS#1 private key form that `SetRsaPrivateKey`
    // reads.
    const TBytes priv = cli("openssl rsa -in " + pem + " -traditional -outform DER -out $OUT");
    TqvCryptApiRsaKey key;
    key.Init();
    key.SetRsaPrivateKey(priv);
    TBytes out;
    key.GetRsaPrivateKey(out);
    EXPECT_EQ(out, priv) << name;
    key.GetRsaPublicKey(out);
    EXPECT_EQ(out, cli("openssl rsa -in " + pem + " -RSAPublicKey_out -outform DER -out $OUT")) << name;
    const TBytes spki = cli("openssl rsa -in " + pem + " -pubout -outform DER -out $OUT");
    key.GetPublicKeyInfo(out);
    EXPECT_EQ(out, spki) << name;

    TqvSignatureRsaSha256 sha256;
    TqvSignatureRsaSha1 sha1;
    const TBytes signature = SignText(key, sha256, message);
    EXPECT_EQ(signature, cli("openssl dgst -sha256 -sign " + pem + " -out $OUT $IN")) << name;
    EXPECT_EQ(SignText(key, sha1, message), cli("openssl dgst -sha1 -sign " + pem + " -out $OUT $IN")) << name;

    TqvCryptApiRsaKey pub;
    pub.Init();
    pub.SetPublicKeyInfo(spki);
    EXPECT_TRUE(VerifyText(pub, sha256, message, signature)) << name;
    EXPECT_FALSE(VerifyText(pub, sha256, message + "x", signature)) << name;
    TBytes mod, exp;
    pub.GetRsaPublicKeyParams(mod, exp);
    TqvCryptApiRsaKey again;
    again.Init();
    // The bare modulus and exponent read back from the key info must rebuild the same key info.
    again.SetRsaPublicKeyParams(mod, exp);
    again.GetPublicKeyInfo(out);
    EXPECT_EQ(out, spki) << name;
  }
}
