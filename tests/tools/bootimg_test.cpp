// bootimg, run in-process. Its writer is pinned to the format by sections
// written out as hex here (and by zlib's CRC-32); the containers it judges are
// made with that writer and then damaged.
#include "bootimg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/unique_fd.hpp"
#include "image/crc.hpp"
#include "image/section_writer.hpp"
#include "support/testing.hpp"

#if defined(BOOTLAUNCH_HAVE_ZLIB) && __has_include(<zlib.h>)
#include <zlib.h>
#define HAVE_ZLIB 1
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::hex;
using testing_support::PrintTo;
using testing_support::read_file;
using testing_support::TemporaryDirectory;
using testing_support::write_file;

constexpr std::uint32_t kUboot = 0x02504754, kKernel = 0x03504754, kDtb = 0x05504754;

struct Result {
    int status;
    std::string out;
    std::string err;
};

std::string slurp(std::FILE* f) {
    std::rewind(f);
    std::string s;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    return s;
}

Result bootimg(std::vector<std::string> args) {
    args.insert(args.begin(), "bootimg");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    common::UniqueFile out(std::tmpfile()), err(std::tmpfile());
    const int status =
        bootimg_main(static_cast<int>(args.size()), argv.data(), out.get(), err.get());
    return {status, slurp(out.get()), slurp(err.get())};
}

Bytes section(std::uint32_t magic, std::uint32_t id, const Bytes& payload,
              std::uint16_t hdr_len = 0, bool boot_loader_copy = false) {
    return image::build_section({magic, id, hdr_len, boot_loader_copy}, payload);
}

// A boot loader of `n` payload bytes, with the copy of its header at payload
// offset 240; word `changed` of the copy (0 crc, 1 len, 2 magic, 3 id)
// altered, the section's own crc made good again.
constexpr std::uint32_t kUbootId = 0x02000001;
Bytes boot_loader(std::size_t n, int changed = -1) {
    Bytes s = section(kUboot, kUbootId, Bytes(n, 0x5A), 0, true);
    if (changed < 0) return s;
    s[16 + 240 + 4 * changed + 3] ^= 0x01;
    bytes::store_be32(s, image::crc_of(std::span(s).subspan(4)));
    return s;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

class Bootimg : public ::testing::Test {
protected:
    std::string file(const std::string& name, const Bytes& content) {
        write_file(dir_ / name, content);
        return path(name);
    }
    std::string path(const std::string& name) { return (dir_ / name).string(); }
    // `bootimg create -o made.img` with these sections' options and files.
    int create(std::vector<std::string> sections) {
        sections.insert(sections.begin(), {"create", "-o", path("made.img")});
        return bootimg(sections).status;
    }
    TemporaryDirectory dir_;
};

const Bytes kWorkedExample = hex("87 D9 94 00 00 00 00 04 01 50 47 54 01 02 03 04 61 62 63 64");

TEST_F(Bootimg, WorkedExampleIsListedAndMadeByteForByte) {
    const Result l = bootimg({"list", file("example.img", kWorkedExample)});
    EXPECT_EQ(l.status, 0);
    for (const char* field : {"app", "0x01504754", "1.2.3.4", "basic", "0x87d99400", "good"})
        EXPECT_TRUE(contains(l.out, field)) << field << " missing from\n" << l.out;

    // The tool's writer lays out exactly the same bytes, extended header too.
    const auto abcd = file("abcd", {'a', 'b', 'c', 'd'});
    ASSERT_EQ(create({"--type", "app", "--version", "1.2.3.4", abcd}), 0);
    EXPECT_EQ(read_file(path("made.img")), kWorkedExample);
    ASSERT_EQ(create({"--type", "kernel", "--version", "3.0.0.0", "--hdr-len", "32", abcd}), 0);
    EXPECT_EQ(read_file(path("made.img")),
              hex("2B8922D2 00000004 83504754 03000000 00000020 00000000 00000000 00000000 "
                  "61626364"));
}

// Verify passes a good container; a bad one can still be listed, an
// unreadable one not.
enum Judged { kGood, kBad, kUnreadable };

struct Verdict {
    const char* name;
    Bytes container;
    const char* report;  // expected in verify's report
    Judged judged;
};

class Verify : public Bootimg, public ::testing::WithParamInterface<Verdict> {};

// A container refused has a reason, and is refused without reading outside
// the file (the sanitizer build catches any read past the exact-size
// buffer) and without looping on a section of size 0.
TEST_P(Verify, JudgesTheContainerWithAReason) {
    const Verdict& c = GetParam();
    const auto f = file("container.img", c.container);
    const Result v = bootimg({"verify", f});
    EXPECT_EQ(v.status, c.judged == kGood ? 0 : 1) << v.out;
    EXPECT_TRUE(contains(v.out, c.report)) << v.out;
    if (c.judged != kUnreadable) return;
    EXPECT_EQ(bootimg({"list", f}).status, 1);
    EXPECT_EQ(bootimg({"list", "--json", f}).status, 1);
    const Result forced = bootimg({"extract", "--force", f, "0", path("payload")});
    EXPECT_NE(forced.status, 2) << forced.err;
}

Bytes flipped(Bytes b, std::size_t at) {
    b[at] ^= 0x10;
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Bootimg, Verify,
    ::testing::Values(
        Verdict{"worked_example", kWorkedExample, "OK, 1 section", kGood},
        Verdict{"empty_file", {}, "no section", kUnreadable},
        // Headers as a reader meets them: crc, len, magic, id, then hdr_len.
        Verdict{"basic_len_wraps",
                hex("00000000 FFFFFFF8 03504754 01000000 00000000") + Bytes(40, 1), "wraps",
                kUnreadable},
        Verdict{"hdr_len_19", hex("00000000 00000004 81504754 01000000 00000013") + Bytes(4),
                "below the 20", kUnreadable},
        Verdict{"second_past_end",
                kWorkedExample + hex("00000000 00000064 05504754 01000000 00000020") + Bytes(10),
                "section 1 at offset 20 (0x14): truncated", kUnreadable},
        Verdict{"trailing_garbage", kWorkedExample + Bytes(7, 0xEE),
                "section 1 at offset 20 (0x14): 7 trailing bytes", kUnreadable},
        Verdict{"bad_crc_then_good", flipped(kWorkedExample, 3) + kWorkedExample + Bytes(3),
                "section 0 at offset 0 (0x0): bad crc: stored 0x87d99410, computed 0x87d99400",
                kUnreadable},
        Verdict{"extended_header_bytes_are_covered_by_the_crc",
                flipped(section(kKernel, 0x03000000, {1, 2, 3}, 32), 25), "bad crc", kBad},
        Verdict{"unknown_type_is_noted_not_failed", section(0x09504754, 0, {9}) + kWorkedExample,
                "note: section 0 at offset 0 (0x0): unknown type code 0x09504754", kGood},
        Verdict{"a_signed_manifest_is_noted_not_failed",
                section(0x07504754, 0, {9}) + kWorkedExample,
                "note: section 0 at offset 0 (0x0): signed manifest", kGood},
        // The boot loader's header copy: len, magic and id must match.
        Verdict{"boot_loader_copy_crc_word_not_compared", boot_loader(4096, 0), "OK", kGood},
        Verdict{"boot_loader_copy_len_differs", boot_loader(4096, 1), "does not match", kBad},
        Verdict{"boot_loader_copy_missing", section(kUboot, kUbootId, Bytes(4096)), "missing",
                kBad},
        // A value above its type's limit is refused, one equal to it accepted.
        Verdict{"kernel_one_byte_over_its_limit_header_included",
                section(kKernel, 0, Bytes(0x300000 - 15)), "above the switch's limit", kBad},
        Verdict{"boot_loader_limit_is_on_its_payload", boot_loader(0x80000), "OK", kGood}),
    [](const auto& info) { return std::string(info.param.name); });

// What the switch could not use is refused before anything is written.
TEST_F(Bootimg, ARefusedCreateLeavesTheOldOutputAlone) {
    const struct {
        std::vector<std::string> sections;
        const char* message;
    } cases[] = {
        {{"--type", "uboot", "--version", "1.0.0.0", file("p255", Bytes(255))}, "at least 256"},
        // 19 bytes: readers take 20 at a section start.
        {{"--type", "app", "--version", "1.0.0.0", file("p3", Bytes(3))}, "would not be seen"},
        {{"--type", "kernel", "--version", "1.0.0.0", file("k", Bytes(0x300000 - 15))},
         "above the switch's limit"},
        {{"--type", "app", "--version", "1.0.0.0", file("p1", {1}), "--type", "app", "--version",
          "1.0.0.1", path("no-such-file")},
         "no-such-file"},
    };
    const std::string out = file("keep.img", kWorkedExample);
    for (const auto& c : cases) {
        std::vector<std::string> args = {"create", "-o", out};
        args.insert(args.end(), c.sections.begin(), c.sections.end());
        const Result r = bootimg(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(read_file(out), kWorkedExample);
    }
    // No temporary left behind: only keep.img and the payloads.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 5);
}

#ifdef HAVE_ZLIB
TEST_F(Bootimg, StoredCrcIsTheComplementOfZlibsCrc32) {
    std::mt19937 rng(3);
    Bytes payload(70000);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(create({"--type", "rfs", "--version", "4.0.0.1", file("p", payload)}), 0);
    const Bytes s = read_file(path("made.img"));
    ASSERT_EQ(s.size(), payload.size() + 16);
    EXPECT_EQ(bytes::load_be32(s),
              ~static_cast<std::uint32_t>(crc32(0, s.data() + 4, static_cast<uInt>(s.size() - 4))));
}
#endif

TEST_F(Bootimg, ExtractTakesThePayloadAndRefusesADamagedSection) {
    const Bytes payload = {'k', 'e', 'r', 'n'};
    Bytes bad = section(kDtb, 0, {'d', 't', 'b'}, 20);
    bad.back() ^= 1;
    const auto f = file("c.img", kWorkedExample + section(kKernel, 0, payload, 40) + bad);

    ASSERT_EQ(bootimg({"extract", f, "1", path("k")}).status, 0);
    EXPECT_EQ(read_file(path("k")), payload);

    const Result refused = bootimg({"extract", f, "2", path("d")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.err, "bad crc")) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(path("d")));
    ASSERT_EQ(bootimg({"extract", "--force", f, "2", path("d")}).status, 0);
    EXPECT_EQ(read_file(path("d")), (Bytes{'d', 't', 'b' ^ 1}));

    EXPECT_EQ(bootimg({"extract", f, "3", path("x")}).status, 1);
}

// Signing: keygen's keys, create --sign and sign give the same signed
// container; a signature made elsewhere and given back is checked first.
TEST_F(Bootimg, SignedContainersAreMadeTheSameEveryWayAndVerifyWithTheirKeyOnly) {
    ASSERT_EQ(bootimg({"keygen", path("vendor")}).status, 0);
    ASSERT_EQ(bootimg({"keygen", path("other")}).status, 0);
    EXPECT_EQ(bootimg({"keygen", path("vendor")}).status, 1);  // never over a key
    const auto pem = read_file(path("vendor"));
    EXPECT_TRUE(contains(std::string(pem.begin(), pem.end()), "-----BEGIN PRIVATE KEY-----"));
    EXPECT_EQ(read_file(path("vendor.pub")).size(), 32u);

    const auto payload = file("app", Bytes(3000, 0x42));
    ASSERT_EQ(create({"--type", "app", "--version", "1.0.0.9", payload}), 0);
    ASSERT_EQ(bootimg({"sign", "-o", path("signed.img"), "--key", path("vendor"), "--counter",
                       "7", path("made.img")})
                  .status,
              0);
    ASSERT_EQ(create({"--sign", path("vendor"), "--counter", "7", "--type", "app", "--version",
                      "1.0.0.9", payload}),
              0);
    EXPECT_EQ(read_file(path("made.img")), read_file(path("signed.img")));
    // Signing a signed container again replaces its manifest.
    ASSERT_EQ(bootimg({"sign", "-o", path("again.img"), "--key", path("vendor"), "--counter",
                       "7", path("signed.img")})
                  .status,
              0);
    EXPECT_EQ(read_file(path("again.img")), read_file(path("signed.img")));

    const Result good = bootimg({"verify", "--key", path("vendor.pub"), path("signed.img")});
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_TRUE(contains(good.out, "signature good: the TQV4410, security counter 7")) << good.out;
    const Result stranger = bootimg({"verify", "--key", path("other.pub"), path("signed.img")});
    EXPECT_EQ(stranger.status, 1);
    EXPECT_TRUE(contains(stranger.out, "which this switch does not hold")) << stranger.out;
    const Result old = bootimg(
        {"verify", "--key", path("vendor.pub"), "--minimum", "8", path("signed.img")});
    EXPECT_TRUE(contains(old.out, "security counter 7 is below this switch's minimum 8"));

    // In two steps, with a signature that does not match: refused.
    ASSERT_EQ(bootimg({"sign", "--public", path("vendor.pub"), "--to-sign", path("tbs"),
                       "--counter", "7", path("made.img")})
                  .status,
              0);
    file("bad.sig", Bytes(64, 0));
    const Result bad = bootimg({"sign", "-o", path("bad.img"), "--public", path("vendor.pub"),
                                "--signature", path("bad.sig"), "--counter", "7",
                                path("made.img")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(contains(bad.err, "does not verify")) << bad.err;

    const Result listed = bootimg({"list", "--json", path("signed.img")});
    EXPECT_TRUE(contains(listed.out, "\"security_counter\": 7")) << listed.out;
    EXPECT_TRUE(contains(listed.out, "\"size\": 3016")) << listed.out;
}

TEST(BootimgUsage, AMistypedCommandLineExitsWithTwoAndSaysWhy) {
    for (const char* line : {"", "pack", "create --type app --version 1.0.0.0 f",
                             "create -o o --type 0x81504754 --version 1.0.0.0 f",
                             "create -o o --type app --version 1.2.3 f", "extract f one o",
                             "sign -o o in", "sign -o o --key k in", "keygen",
                             "sign -o o --public p --counter 1 in",
                             "verify --minimum x f"}) {
        std::vector<std::string> args;
        std::istringstream words(line);
        for (std::string w; words >> w;) args.push_back(w);
        const Result r = bootimg(args);
        EXPECT_EQ(r.status, 2) << line;
        EXPECT_FALSE(r.err.empty()) << line;
    }
}

}  // namespace
