/*
 * Turns error kinds into messages and debug names through two tables looked up by kind. The kinds
 * that carry data are handled outside the tables: InvalidRecipient adds its detail, and Cipher
 * hands over to the nested encryption error.
 */
#include "relay_lib/crypto/errors.h"

#include "common/kind_table.h"

namespace relay_lib::crypto::errors {

namespace kind_table = common::kind_table;

namespace {

using EKind = EncryptionError::Kind;
// The InvalidRecipient message ends in a colon and a space because text() appends the detail to
// it.
constexpr kind_table::Entry<EKind> kEncryptionKinds[] = {
    {EKind::InvalidRecipient, "InvalidRecipient", "Invalid encryption recipient: "},
    {EKind::NonContributoryKey, "NonContributoryKey", "Encryption key exchange is noncontributory"},
    {EKind::KeyDerivationFailed, "KeyDerivationFailed", "Unable to derive encryption key"},
    {EKind::NonceExhausted, "NonceExhausted", "Encryption nonce sequence exhausted"},
    {EKind::PayloadTooLarge, "PayloadTooLarge", "Encrypted payload exceeds the supported size"},
    {EKind::AllocationFailed, "AllocationFailed", "Unable to allocate encrypted payload"},
    {EKind::MalformedPayload, "MalformedPayload", "Malformed encrypted payload"},
    {EKind::WrongSender, "WrongSender", "Encrypted payload does not match the prepared sender"},
    {EKind::EncryptionFailed, "EncryptionFailed", "Unable to encrypt payload"},
    {EKind::AuthenticationFailed, "AuthenticationFailed", "Encrypted payload authentication failed"},
};
// The second argument is the last enumerator of the kind; one appended after it needs a table
// entry and takes its place here.
static_assert(kind_table::complete(kEncryptionKinds, EKind::AuthenticationFailed));

using SKind = SessionEstablishmentError::Kind;
// AuthenticationFailed also exists among the encryption kinds, with another message, so a failed
// cipher wrapped in Cipher reads differently from a failed session authentication.
constexpr kind_table::Entry<SKind> kEstablishmentKinds[] = {
    {SKind::MalformedEstablishment, "MalformedEstablishment", "Malformed session establishment"},
    {SKind::EstablishmentTooLarge, "EstablishmentTooLarge", "Session establishment exceeds its size limit"},
    {SKind::BindingMismatch, "BindingMismatch", "Session identity, challenge, version or context does not match"},
    {SKind::InvalidCertificate, "InvalidCertificate", "Session certificate signature is invalid"},
    {SKind::AuthenticationFailed, "AuthenticationFailed", "Session authentication failed"},
    {SKind::Expired, "Expired", "Session has expired"},
    {SKind::InvalidLifetime, "InvalidLifetime", "Session lifetime is invalid"},
    {SKind::SequenceExhausted, "SequenceExhausted", "Session sequence is exhausted"},
    {SKind::Replay, "Replay", "Session record is duplicate or stale"},
    {SKind::ReplayStateUnavailable, "ReplayStateUnavailable", "Session replay state is unavailable"},
    {SKind::Retired, "Retired", "Session has been retired"},
    {SKind::Cipher, "Cipher", ""},  // the cipher error's text
};
static_assert(kind_table::complete(kEstablishmentKinds, SKind::Cipher));

}  // namespace

std::string EncryptionError::text() const {
  auto out = kind_table::text(kEncryptionKinds, kind);
  // `detail` is ignored for the other kinds, even when set.
  return kind == EKind::InvalidRecipient ? out + detail : out;
}

std::string EncryptionError::debug() const {
  if (kind == EKind::InvalidRecipient) return kind_table::name_of_carrying(kEncryptionKinds, kind, kind_table::quoted(detail));
  return kind_table::name(kEncryptionKinds, kind);
}

std::string SessionEstablishmentError::text() const {
  // Returns before the table lookup, so the empty Cipher message there is not used. A Cipher error
  // built without its nested error gives an empty text.
  if (kind == SKind::Cipher) return cipher ? cipher->text() : std::string();
  return kind_table::text(kEstablishmentKinds, kind);
}

std::string SessionEstablishmentError::debug() const {
  // The nested error's debug form is passed as the carried value: a Cipher error holding
  // NonceExhausted passes on that name, and one without a nested error passes an empty string.
  if (kind == SKind::Cipher) return kind_table::name_of_carrying(kEstablishmentKinds, kind, cipher ? cipher->debug() : "");
  return kind_table::name(kEstablishmentKinds, kind);
}

}  // namespace relay_lib::crypto::errors
