/*
 * Drives a Vault over an in-memory backend and checks both ends of each call: the answer the
 * caller gets, and the items and call counts the backend is left with. The vault keeps its names
 * as one JSON map in the "secrets-v1" item, reads that item on first use and then answers from
 * memory. Names missing from the map are looked up once under their legacy account and moved in.
 * Most cases therefore depend on order: the backend is prepared or made to fail first, and one
 * vault then sees a sequence of calls. Later tests go through the process-wide vault and a real
 * Keychain without a bus.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "secrets/keychain.h"
#include "secrets/memory_backend.h"
#include "secrets/vault.h"
#include "support/temp_dir.h"
#include "types/inline_command.h"

namespace {

using secrets::MemoryBackend;
using secrets::Vault;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// What both set and remove answer when the item's content is invalid; a failed read gives set the
// same sentence, unless the service is unreachable or the read timed out.
const std::string kRefusal =
    "Your saved keys could not be read from the system keychain, so nothing was changed. Fix or "
    "reset the \"secrets-v1\" item in Keychain Access, then try again.";
// The warnings end in a newline because tests compare them with the whole captured stderr, so a
// second copy would fail the comparison.
const std::string kUnreadable =
    "warning: could not read the saved-keys keychain item; leaving it untouched\n";
const std::string kInvalid =
    "warning: the saved-keys keychain item is not valid JSON; leaving it untouched\n";

// Only the exact lowercase prefix "provider:" is cut off. Another prefix, or the same word with a
// capital, leaves the name whole.
TEST(Vault, LegacyAccounts) {
  EXPECT_EQ(secrets::legacy_account("provider:openai"), "openai");
  EXPECT_EQ(secrets::legacy_account("provider:"), "");
  EXPECT_EQ(secrets::legacy_account("remote-device:abc"), "remote-device:abc");
  EXPECT_EQ(secrets::legacy_account("Provider:x"), "Provider:x");
  // Catches an accidental edit of the constant, such as a lost space where its two literals join.
  EXPECT_EQ(kRefusal.size(), 154u);
}

TEST(Vault, LegacySecretMovesIntoTheVaultOnFirstRead) {
  MemoryBackend keychain;
  keychain.set_item("openai", "sk-1");
  keychain.set_item("remote-device:phone", "tok");
  Vault vault(keychain);

  // The vault item is absent, so the read falls through to the legacy account "openai". The secret
  // is then written into the map and the old item removed, leaving a single copy.
  EXPECT_EQ(vault.get("provider:openai"), "sk-1");
  EXPECT_EQ(keychain.item("secrets-v1"), R"({"provider:openai":"sk-1"})");
  EXPECT_EQ(keychain.item("openai"), std::nullopt);

  // Counted after the move, so that the next read of the same name must add nothing.
  int reads = keychain.reads();
  EXPECT_EQ(vault.get("provider:openai"), "sk-1");
  EXPECT_EQ(keychain.reads(), reads); // from memory

  // This name has no provider prefix, so its legacy account is the full name. The move adds to the
  // map and must keep the entry already there.
  EXPECT_EQ(vault.get("remote-device:phone"), "tok");
  EXPECT_EQ(keychain.item("secrets-v1"),
            R"({"provider:openai":"sk-1","remote-device:phone":"tok"})");
  EXPECT_EQ(keychain.item("remote-device:phone"), std::nullopt);
}

TEST(Vault, MissingNamesAreLookedUpOncePerProcess) {
  MemoryBackend keychain;
  Vault vault(keychain);
  EXPECT_EQ(vault.get("provider:none"), std::nullopt);
  EXPECT_EQ(keychain.reads(), 2); // the vault item, then the legacy item
  EXPECT_EQ(vault.get("provider:none"), std::nullopt);
  // "none" is the legacy account of "provider:none". The miss is already remembered, so this vault
  // doesn't notice an item that turns up later.
  keychain.set_item("none", "late");
  EXPECT_EQ(vault.get("provider:none"), std::nullopt);
  EXPECT_EQ(keychain.reads(), 2);
  EXPECT_EQ(keychain.writes(), 0);
}

TEST(Vault, SetWritesTheWholeMapAndDeleteRemovesBothPlaces) {
  MemoryBackend keychain;
  Vault vault(keychain);
  ASSERT_TRUE(vault.set("b", "2"));
  ASSERT_TRUE(vault.set("a", "1"));
  ASSERT_TRUE(vault.set("b", "3"));
  // Keys come out sorted, not in the order they were set: "b" was stored first, and its second
  // value replaced the first.
  EXPECT_EQ(keychain.item("secrets-v1"), R"({"a":"1","b":"3"})");
  EXPECT_EQ(vault.get("b"), "3");

  keychain.set_item("x", "legacy");
  ASSERT_TRUE(vault.remove("provider:x")); // in no vault entry, only a legacy item
  EXPECT_EQ(keychain.item("x"), std::nullopt);
  ASSERT_TRUE(vault.remove("a"));
  EXPECT_EQ(keychain.item("secrets-v1"), R"({"b":"3"})");

  // Deleted names are not looked up again, even when an item appears later.
  int reads = keychain.reads();
  keychain.set_item("a", "again");
  EXPECT_EQ(vault.get("a"), std::nullopt);
  EXPECT_EQ(keychain.reads(), reads);
  // The first set needed the existing map before it could write a whole new one. The later sets,
  // gets and removes work from memory, and removing the legacy item costs no read.
  EXPECT_EQ(keychain.reads(), 1); // the vault item was read once in all
}

// Removing an unknown name succeeds, and the map isn't rewritten when no entry leaves it.
TEST(Vault, DeleteOfANameStoredNowhereWritesNothing) {
  MemoryBackend keychain;
  keychain.set_item("secrets-v1", R"({"k":"v"})");
  Vault vault(keychain);
  ASSERT_TRUE(vault.remove("provider:nothing"));
  EXPECT_EQ(keychain.writes(), 0);
  EXPECT_EQ(keychain.item("secrets-v1"), R"({"k":"v"})");
}

// An entry that is present but empty still counts as found, so the search stops at the map: one
// read, and the legacy item "p" is not consulted.
TEST(Vault, EmptyStoredSecretReadsAsNoneWithoutLegacyLookup) {
  MemoryBackend keychain;
  keychain.set_item("secrets-v1", R"({"provider:p":""})");
  keychain.set_item("p", "legacy");
  Vault vault(keychain);
  EXPECT_EQ(vault.get("provider:p"), std::nullopt);
  EXPECT_EQ(keychain.reads(), 1);
}

TEST(Vault, RefusedWritesLeaveMemoryAsItWas) {
  MemoryBackend keychain;
  Vault vault(keychain);
  ASSERT_TRUE(vault.set("kept", "old"));
  // Refused only after "kept" is stored, so that memory and keychain both hold "old" and any drift
  // between them would show.
  keychain.refuse_writes(true);

  auto replaced = vault.set("kept", "new");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "Could not save to your system keychain: write refused");
  EXPECT_EQ(vault.get("kept"), "old");
  EXPECT_FALSE(vault.set("fresh", "x"));
  // Had the failed set put its value in memory first, this would answer "x" until the process
  // ended and then lose it.
  EXPECT_EQ(vault.get("fresh"), std::nullopt);

  auto removed = vault.remove("kept");
  ASSERT_FALSE(removed);
  // Taking an entry out means writing the smaller map back, so the save's sentence appears inside
  // the remove's.
  EXPECT_EQ(removed.error(), "Could not remove from your system keychain: Could not save to your "
                             "system keychain: write refused");
  EXPECT_EQ(vault.get("kept"), "old");
  EXPECT_EQ(keychain.item("secrets-v1"), R"({"kept":"old"})");
}

// The legacy item may go only once the map holding its secret is written. Here that write fails,
// so the old item stays as the sole copy and the caller still gets its value.
TEST(Vault, FailedMoveStillAnswersTheLegacySecret) {
  MemoryBackend keychain;
  keychain.set_item("p", "legacy");
  keychain.refuse_writes(true);
  Vault vault(keychain);
  EXPECT_EQ(vault.get("provider:p"), "legacy");
  EXPECT_EQ(keychain.item("p"), "legacy");
  EXPECT_EQ(keychain.item("secrets-v1"), std::nullopt);
}

TEST(Vault, InvalidItemIsNeverOverwritten) {
  // The texts include broken JSON, valid JSON that isn't an object, an object with a non-string
  // value, and an object with text after it. Each round builds a new backend and vault, because a
  // vault remembers its verdict.
  for (std::string text : {"not json", "", "[]", R"({"a":1})", R"({"a":"b"} x)", "\"s\""}) {
    SCOPED_TRACE(text);
    MemoryBackend keychain;
    keychain.set_item("secrets-v1", text);
    keychain.set_item("legacy", "sk-legacy");
    Vault vault(keychain);

    // One capture spans all four calls, which shows that the warning comes once per vault and not
    // once per call.
    CaptureStderr();
    auto set = vault.set("provider:new", "sk");
    auto again = vault.set("provider:new", "sk");
    auto removed = vault.remove("provider:legacy");
    auto found = vault.get("provider:legacy");
    EXPECT_EQ(GetCapturedStderr(), kInvalid); // once

    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), kRefusal);
    EXPECT_FALSE(again);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), kRefusal);
    EXPECT_EQ(found, "sk-legacy"); // legacy items are still read, and not moved
    EXPECT_EQ(keychain.item("secrets-v1"), text);
    EXPECT_EQ(keychain.item("legacy"), "sk-legacy");
    EXPECT_EQ(keychain.writes(), 0);
    EXPECT_EQ(keychain.removes(), 0);
  }
}

// If a failed read were taken for an empty map, the set would replace the stored item with its
// single new entry.
TEST(Vault, UnreadableKeychain) {
  MemoryBackend keychain;
  keychain.set_item("secrets-v1", R"({"a":"1"})");
  keychain.fail_reads(true);
  Vault vault(keychain);
  CaptureStderr();
  EXPECT_EQ(vault.get("a"), std::nullopt);
  auto set = vault.set("a", "2");
  EXPECT_EQ(GetCapturedStderr(), kUnreadable);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), kRefusal);
  keychain.fail_reads(false);
  EXPECT_EQ(vault.get("a"), std::nullopt); // the state is final for the vault
  EXPECT_EQ(keychain.item("secrets-v1"), R"({"a":"1"})");
}

TEST(Vault, NoKeyringServiceRefusesToStore) {
  MemoryBackend keychain;
  // An unreachable service logs the same warning as any other failed read; only the sentence given
  // to the caller differs.
  keychain.fail_reads(true, /*unreachable=*/true);
  Vault vault(keychain);
  CaptureStderr();
  auto set = vault.set("provider:p", "sk-secret");
  EXPECT_EQ(GetCapturedStderr(), kUnreadable);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "The system keyring is not available, so nothing was changed. Start a "
                         "keyring service (such as GNOME Keyring) and try again.");
  EXPECT_EQ(set.error().find("sk-secret"), std::string::npos);
  EXPECT_EQ(keychain.writes(), 0);
}

// A read nobody answered in time decides nothing: the next call asks again.
TEST(Vault, ATimedOutReadIsAskedAgain) {
  MemoryBackend keychain;
  keychain.time_out_reads(true);
  Vault vault(keychain);
  auto set = vault.set("provider:p", "sk-1");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "Could not read the system keychain: nobody answered the keyring's "
                         "prompt within 60 seconds");
  EXPECT_EQ(keychain.writes(), 0);
  // Unlike a failed read, a timeout isn't remembered: the same vault reads again and can then
  // store.
  keychain.time_out_reads(false);
  ASSERT_TRUE(vault.set("provider:p", "sk-1"));
  EXPECT_EQ(keychain.item("secrets-v1"), R"({"provider:p":"sk-1"})");
}

// The process's vault is never asked while an inline command runs.
TEST(Vault, AnInlineCommandIsRefusedWithoutAskingTheKeychain) {
  auto keychain = std::make_shared<MemoryBackend>();
  keychain->set_item("secrets-v1", R"({"provider:p":"sk-1"})");
  secrets::use_backend(keychain);
  {
    // The block bounds this object's lifetime. Once it is gone, the same get reaches the backend.
    const types::InlineCommand inline_command;
    CaptureStderr();
    EXPECT_EQ(secrets::get("provider:p"), std::nullopt);
    auto set = secrets::set("provider:p", "sk-2");
    auto removed = secrets::remove("provider:p");
    // Called to end the capture; the text itself isn't compared.
    GetCapturedStderr();
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "The keychain is not asked while every window waits on the answer, so "
                           "nothing was changed.");
    EXPECT_FALSE(removed);
    EXPECT_EQ(keychain->reads() + keychain->writes() + keychain->removes(), 0);
  }
  EXPECT_EQ(secrets::get("provider:p"), "sk-1");
  // The backend is set for the whole process, so it is taken out again for the tests that follow.
  secrets::use_backend(nullptr);
}

TEST(Keychain, NoSessionBusMeansNoKeyringAndNothingStored) {
  support::TempDir tmp;
  // The socket path lies in an empty directory, so connecting fails. HOME points there too, so a
  // file written under it as a fallback would show in the last check.
  support::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").string());
  support::EnvGuard home("HOME", tmp.path().string());
  secrets::Keychain keychain;
  auto read = keychain.get("secrets-v1");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().unreachable);
  EXPECT_TRUE(read.error().sentence.starts_with("Could not open the system credential store: "))
      << read.error().sentence;

  Vault vault(keychain);
  CaptureStderr();
  auto set = vault.set("provider:p", "sk-secret");
  // The bus's own words go to the log, not into the sentence.
  const std::string log = GetCapturedStderr();
  // Order matters here: the keychain logs its failure first, and the vault's warning ends the log.
  EXPECT_TRUE(
      log.starts_with("[corvanthis] keychain: Could not open the system credential store: "))
      << log;
  EXPECT_TRUE(log.ends_with(kUnreadable)) << log;
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().starts_with("The system keyring is not available")) << set.error();
  EXPECT_EQ(read.error().sentence.find("No such file"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())); // nothing written beside it
}

TEST(Vault, ProcessVaultUsesTheGivenBackend) {
  auto keychain = std::make_shared<MemoryBackend>();
  secrets::use_backend(keychain);
  ASSERT_TRUE(secrets::set("provider:p", "sk"));
  EXPECT_EQ(secrets::get("provider:p"), "sk");
  EXPECT_EQ(keychain->item("secrets-v1"), R"({"provider:p":"sk"})");
  ASSERT_TRUE(secrets::remove("provider:p"));
  EXPECT_EQ(secrets::get("provider:p"), std::nullopt);
  // One read serves all four calls, including the last get, since a removed name is remembered as
  // missing.
  EXPECT_EQ(keychain->reads(), 1);
}

} // namespace
