// The service's own CA in a state directory: private files, the same CA after a restart, and the
// server certificate reissued under it before it expires.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "td_rendezvous/certificates.hpp"
#include "td_test/temp_dir.hpp"

namespace tests_certificates_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using td_rendezvous::CertificateOptions;
using td_rendezvous::ServerCertificates;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// lstat looks at the entry itself, not at what a link points to, and 07777 keeps the setuid,
// setgid and sticky bits, so a comparison with 0600 requires those to be clear as well.
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Gives null when the text holds no readable certificate. The BIO reads pem's own memory, so it
// must not outlive the string.
X509Ptr parse(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

// `server` is signed by the key of `ca` and names it as its issuer.
bool signed_by(const std::string& server_pem, const std::string& ca_pem) {
    auto server = parse(server_pem);
    auto ca = parse(ca_pem);
    if (!server || !ca) return false;
    // X509_check_issued matches names and extensions but does not verify the signature, so
    // X509_verify with the CA's key is needed too.
    return X509_check_issued(ca.get(), server.get()) == X509_V_OK && X509_verify(server.get(), X509_get0_pubkey(ca.get())) == 1;
}

std::chrono::system_clock::time_point ends(const std::string& pem) {
    auto cert = parse(pem);
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm), 1);
    // Certificate times are UTC, so timegm is used; mktime would apply the local time zone.
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

const std::vector<std::string> kNames{"127.0.0.1", "::1", "localhost"};

TEST(StateDirectory, IsMadePrivateOnFirstStartAndItsCaAndServerKeyAreReusedAfter) {
    td_test::TempDir tmp;
    // Neither level of this path exists yet, so the first start has to make the parent as well.
    const auto dir = tmp.path() / "state" / "rendezvous";
    const auto old_mask = ::umask(0);  // modes must not depend on the umask
    auto first = ServerCertificates::open_state_dir(dir, kNames);
    ::umask(old_mask);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)->ca_file(), dir / "ca.pem");

    EXPECT_EQ(mode_of(dir), 0700u);
    std::set<std::string> names;
    for (const auto& f : fs::directory_iterator(dir)) {
        names.insert(f.path().filename().string());
        EXPECT_EQ(mode_of(f.path()), 0600u) << f.path();
    }
    // An exact set, so a temporary file left behind would fail the test too.
    EXPECT_EQ(names, (std::set<std::string>{"ca.key", "ca.pem", "server.key", "server.pem"}));
    const auto ca_pem = slurp(dir / "ca.pem");
    const auto ca_key = slurp(dir / "ca.key");
    const auto server_key = slurp(dir / "server.key");
    EXPECT_TRUE(signed_by(slurp(dir / "server.pem"), ca_pem));
    // Lets go of the first instance, as a stop would, before the directory is opened again.
    first->reset();

    // A restart: the same CA and server key, a server certificate issued afresh under that CA.
    const auto first_server = slurp(dir / "server.pem");
    // Loosened on purpose: the second open has to bring the directory back to 0700.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    auto again = ServerCertificates::open_state_dir(dir, kNames);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(slurp(dir / "ca.pem"), ca_pem);
    EXPECT_EQ(slurp(dir / "ca.key"), ca_key);
    EXPECT_EQ(slurp(dir / "server.key"), server_key);
    EXPECT_NE(slurp(dir / "server.pem"), first_server);
    EXPECT_TRUE(signed_by(slurp(dir / "server.pem"), ca_pem));
    for (const auto& f : fs::directory_iterator(dir)) EXPECT_EQ(mode_of(f.path()), 0600u) << f.path();
}

TEST(StateDirectory, HalfACaIsRefusedRatherThanReplaced) {
    td_test::TempDir tmp;
    const auto dir = tmp.path() / "state";
    // The result is a temporary, so this instance is gone at the end of the statement and only its
    // files remain.
    ASSERT_TRUE(ServerCertificates::open_state_dir(dir, kNames));
    const auto ca_pem = slurp(dir / "ca.pem");
    fs::remove(dir / "ca.key");
    auto opened = ServerCertificates::open_state_dir(dir, kNames);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("ca.key"), std::string::npos) << opened.error();
    // Clients may already trust this ca.pem, so a new CA in its place would lock them out.
    EXPECT_EQ(slurp(dir / "ca.pem"), ca_pem);
    EXPECT_FALSE(fs::exists(dir / "ca.key"));
}

// A state directory the service must not serve from: a key others may read, or a CA that has
// expired. Each is refused with words that name the file and the way out, and nothing is changed.
TEST(StateDirectory, ReadableKeysAndAnExpiredCaAreRefused) {
    // spoil damages a directory that was made properly, and all the words must appear in the error
    // of the next open. The loop also compares the label with "expired CA" to choose the clock, so
    // the two texts must stay alike.
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> spoil;
        std::vector<std::string> words;
    } cases[] = {
        {"ca.key readable by the group", [](const fs::path& d) { fs::permissions(d / "ca.key", fs::perms(0640)); },
         {"ca.key", "0640", "other users"}},
        {"ca.key readable by anyone", [](const fs::path& d) { fs::permissions(d / "ca.key", fs::perms(0604)); },
         {"ca.key", "0604", "chmod 600"}},
        {"server.key readable by anyone", [](const fs::path& d) { fs::permissions(d / "server.key", fs::perms(0644)); },
         {"server.key", "0644", "remove server.key"}},
        {"expired CA", [](const fs::path&) {}, {"ca.pem", "expired on", "remove ca.key and ca.pem"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        td_test::TempDir tmp;
        const auto dir = tmp.path() / "state";
        CertificateOptions made_then;
        if (k.what == "expired CA") {
            // Made 3651 days ago, for 3650 days: it ended yesterday.
            const auto then = std::chrono::system_clock::now() - std::chrono::hours(24 * 3651);
            // Captured by value, so the time stays fixed; the later open is given no options and
            // does not see this clock.
            made_then.clock = [then] { return then; };
        }
        ASSERT_TRUE(ServerCertificates::open_state_dir(dir, kNames, made_then));
        k.spoil(dir);
        std::map<std::string, std::pair<std::string, unsigned>> before;
        // Taken after spoil, so the loosened mode is part of what must survive: a refusal may not
        // quietly set the key back to 0600.
        for (const auto& f : fs::directory_iterator(dir)) before[f.path().filename().string()] = {slurp(f.path()), mode_of(f.path())};
        auto opened = ServerCertificates::open_state_dir(dir, kNames);
        ASSERT_FALSE(opened);
        for (const auto& w : k.words) EXPECT_NE(opened.error().find(w), std::string::npos) << w << " in: " << opened.error();
        for (const auto& [name, kept] : before) {
            EXPECT_EQ(slurp(dir / name), kept.first) << name;
            EXPECT_EQ(mode_of(dir / name), kept.second) << name;
        }
    }
}

TEST(ServerCertificate, IsReissuedUnderTheSameCaOnceItNearsItsEnd) {
    auto now = std::chrono::system_clock::now();
    CertificateOptions options;  // 30 days, reissued with 10 left
    // Captured by reference, so moving now below moves the time the certificates see.
    options.clock = [&now] { return now; };
    td_test::TempDir tmp;
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "state directory" : "throw-away");
        const auto dir = tmp.path() / (kept ? "kept" : "thrown");
        // open_state_dir is left to make its own directory, while generate is given one that
        // exists.
        if (!kept) fs::create_directory(dir);
        auto certs = kept ? ServerCertificates::open_state_dir(dir, kNames, options)
                          : ServerCertificates::generate(dir, kNames, options);
        ASSERT_TRUE(certs) << certs.error();
        const auto ca_pem = slurp(dir / "ca.pem");
        const auto first = slurp(dir / "server.pem");
        // Certificate times hold whole seconds, hence the slack around 30 days.
        EXPECT_LE(ends(first) - now, std::chrono::hours(24 * 30) + 1s);
        EXPECT_GT(ends(first) - now, std::chrono::hours(24 * 30) - 1min);

        // 30 - 19 = 11 days, still more than the 10 that trigger a renewal, so the file must not
        // change.
        now += std::chrono::hours(24 * 19);  // 11 days left
        ASSERT_EQ((*certs)->renew_if_due(), false);
        EXPECT_EQ(slurp(dir / "server.pem"), first);

        now += std::chrono::hours(24 * 2);  // 9 days left
        ASSERT_EQ((*certs)->renew_if_due(), true);
        const auto second = slurp(dir / "server.pem");
        EXPECT_NE(second, first);
        EXPECT_TRUE(signed_by(second, ca_pem));
        EXPECT_EQ(slurp(dir / "ca.pem"), ca_pem);
        // The second is issued on day 21 and ends near day 51, the first on day 30: about 21 days
        // apart, so 20 leaves room.
        EXPECT_GT(ends(second), ends(first) + std::chrono::hours(24 * 20));
        // The certificate in use must be the renewed one on disk, not the one held since the
        // start.
        EXPECT_EQ(td_rendezvous::certificate_pem((*certs)->current()), second);
        EXPECT_EQ(mode_of(dir / "server.pem"), 0600u);
        // The throw-away CA writes no key.
        EXPECT_EQ(fs::exists(dir / "ca.key"), kept);
        // Puts the clock back to the present for the throw-away round, which would otherwise start
        // 21 days ahead.
        now = std::chrono::system_clock::now();
    }
}

}  // namespace

}  // namespace tests_certificates_test
