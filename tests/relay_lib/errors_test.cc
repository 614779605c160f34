/*
 * Pins the two texts of the library's error types: the message for people from text() and the
 * variant notation from debug(). row turns an error into such a pair and expect_rows compares
 * lists of pairs, so most tests are tables of an error beside its expected texts. Further checks
 * cover source(), which yields the cause of a worker failure, and into_error, which turns an
 * endpoint session error into a common::Error whose chain can still be searched by type. The last
 * test feeds every listed type a kind outside its enumeration and expects empty texts.
 */
#include "relay_lib/errors.h"

#include <gtest/gtest.h>

#include "relay_lib/api/session_packet.h"
#include "relay_lib/circuit/bandwidth_policy.h"
#include "relay_lib/pow/producer.h"
#include "relay_lib/schema/bandwidth_assignment.h"
#include "relay_lib/schema/channel_handshake.h"
#include "relay_lib/schema/management_error.h"
#include "relay_lib/schema/stream_batch.h"

namespace relay_lib_errors_test {
using namespace relay_lib::errors;
using relay_lib::api::session_packet::endpoint_envelope::EndpointSessionError;
using relay_lib::circuit::AssignmentInstallError;
using relay_lib::pow::policy::PowClaimError;
using relay_lib::pow::producer::PowProducerError;
using relay_lib::schema::bandwidth_assignment::BandwidthPolicyError;
using relay_lib::schema::ManagementError;
using relay_lib::schema::channel_handshake::ChannelHandshakeError;
using relay_lib::schema::stream_batch::StreamBatchError;
using relay_lib::schema::wire_envelope::SessionEnvelopeError;

// The display half comes from text() and the debug half from debug(). Keeping them as plain
// strings lets one table mix many unrelated error types.
struct Row {
  std::string display, debug;
};

// Works for any type that offers text() and debug(), so the error types need no common base class.
template <typename E>
Row row(const E& e) {
  return {e.text(), e.debug()};
}

// Uses EXPECT and not ASSERT, so one wrong row does not hide those after it. Both halves are
// compared separately, and a failure prints the differing text, which is what identifies the row,
// since the reported line is the same for the whole table.
void expect_rows(const std::vector<std::pair<Row, Row>>& rows) {
  for (const auto& [got, want] : rows) {
    EXPECT_EQ(got.display, want.display);
    EXPECT_EQ(got.debug, want.debug);
  }
}

TEST(RelayErrors, EncryptionAndSessionEstablishment) {
  using K = EncryptionError::Kind;
  using S = SessionEstablishmentError::Kind;
  // A kind that carries a detail appends it to the message and shows it quoted in the debug form,
  // as in InvalidRecipient("bad key"). A kind without one prints its bare name. Cipher wraps an
  // EncryptionError: its message is the inner message unchanged, and its debug form puts the inner
  // name in parentheses, Cipher(NonceExhausted).
  expect_rows({
      {row(EncryptionError{K::InvalidRecipient, "bad key"}), {"Invalid encryption recipient: bad key", R"(InvalidRecipient("bad key"))"}},
      {row(EncryptionError{K::NonContributoryKey}), {"Encryption key exchange is noncontributory", "NonContributoryKey"}},
      {row(EncryptionError{K::KeyDerivationFailed}), {"Unable to derive encryption key", "KeyDerivationFailed"}},
      {row(EncryptionError{K::NonceExhausted}), {"Encryption nonce sequence exhausted", "NonceExhausted"}},
      {row(EncryptionError{K::PayloadTooLarge}), {"Encrypted payload exceeds the supported size", "PayloadTooLarge"}},
      {row(EncryptionError{K::AllocationFailed}), {"Unable to allocate encrypted payload", "AllocationFailed"}},
      {row(EncryptionError{K::MalformedPayload}), {"Malformed encrypted payload", "MalformedPayload"}},
      {row(EncryptionError{K::WrongSender}), {"Encrypted payload does not match the prepared sender", "WrongSender"}},
      {row(EncryptionError{K::EncryptionFailed}), {"Unable to encrypt payload", "EncryptionFailed"}},
      {row(EncryptionError{K::AuthenticationFailed}), {"Encrypted payload authentication failed", "AuthenticationFailed"}},
      {row(SessionEstablishmentError{S::MalformedEstablishment}), {"Malformed session establishment", "MalformedEstablishment"}},
      {row(SessionEstablishmentError{S::EstablishmentTooLarge}),
       {"Session establishment exceeds its size limit", "EstablishmentTooLarge"}},
      {row(SessionEstablishmentError{S::BindingMismatch}),
       {"Session identity, challenge, version or context does not match", "BindingMismatch"}},
      {row(SessionEstablishmentError{S::InvalidCertificate}), {"Session certificate signature is invalid", "InvalidCertificate"}},
      {row(SessionEstablishmentError{S::AuthenticationFailed}), {"Session authentication failed", "AuthenticationFailed"}},
      {row(SessionEstablishmentError{S::Expired}), {"Session has expired", "Expired"}},
      {row(SessionEstablishmentError{S::InvalidLifetime}), {"Session lifetime is invalid", "InvalidLifetime"}},
      {row(SessionEstablishmentError{S::SequenceExhausted}), {"Session sequence is exhausted", "SequenceExhausted"}},
      {row(SessionEstablishmentError{S::Replay}), {"Session record is duplicate or stale", "Replay"}},
      {row(SessionEstablishmentError{S::ReplayStateUnavailable}), {"Session replay state is unavailable", "ReplayStateUnavailable"}},
      {row(SessionEstablishmentError{S::Retired}), {"Session has been retired", "Retired"}},
      {row(SessionEstablishmentError{S::Cipher, EncryptionError{K::NonceExhausted}}),
       {"Encryption nonce sequence exhausted", "Cipher(NonceExhausted)"}},
  });
}

TEST(RelayErrors, EndpointSessionRouteAndPeerSession) {
  using E = EndpointSessionError::Kind;
  using R = SessionRouteError::Kind;
  using P = PeerSessionError::Kind;
  // The nested envelope, establishment and registry errors are handed over as shared pointers to
  // const objects, whereas the producer error and the establishment error inside
  // EndpointSessionError go in by value. Each row has to fill the member that belongs to its kind.
  auto missing_owner = std::make_shared<const SessionEnvelopeError>(SessionEnvelopeError{.kind = SessionEnvelopeError::Kind::MissingOwner});
  auto worker = PowProducerError{PowProducerError::Kind::Worker, "task cancelled"};
  auto replay = std::make_shared<const SessionEstablishmentError>(SessionEstablishmentError{SessionEstablishmentError::Kind::Replay});
  auto registry = std::make_shared<const PeerSessionRegistryError>(PeerSessionRegistryError{PeerSessionRegistryError::Kind::UnknownSession});
  // Wrapping kinds differ in what they add. Route and Transport put their own words before the
  // detail, while Authentication, Envelope, Producer and Registry pass the inner message through
  // as it is. The debug form names every level, so a worker failure reads Producer(Worker("task
  // cancelled")). NoVerifiedRoute has no words of its own: its message is the detail itself.
  expect_rows({
      {row(EndpointSessionError{E::OwnerMismatch}), {"Endpoint session owner does not match the packet owner", "OwnerMismatch"}},
      {row(EndpointSessionError{E::InvalidEndpointRole}), {"Endpoint session has an invalid role", "InvalidEndpointRole"}},
      {row(EndpointSessionError{E::RecipientMismatch}),
       {"Endpoint session recipient does not match the route target", "RecipientMismatch"}},
      {row(EndpointSessionError{E::Route, "no hops"}), {"Session route construction failed: no hops", R"(Route("no hops"))"}},
      {row(EndpointSessionError{.kind = E::Authentication, .authentication = SessionEstablishmentError{SessionEstablishmentError::Kind::Expired}}),
       {"Session has expired", "Authentication(Expired)"}},
      {row(EndpointSessionError{.kind = E::Envelope, .envelope = missing_owner}),
       {"Session envelope owner is missing", "Envelope(MissingOwner)"}},
      {row(EndpointSessionError{.kind = E::Producer, .producer = worker}),
       {"proof-of-work producer worker failed: task cancelled", R"(Producer(Worker("task cancelled")))"}},
      {row(SessionRouteError{R::IdentityNotRegistered}), {"route identity is not registered", "IdentityNotRegistered"}},
      {row(SessionRouteError{R::PayloadSizeOverflow}), {"payload size overflow", "PayloadSizeOverflow"}},
      {row(SessionRouteError{R::NoVerifiedRoute, "no verified route to X"}), {"no verified route to X", R"(NoVerifiedRoute("no verified route to X"))"}},
      {row(SessionRouteError{R::FirstHopUnknown}), {"session circuit first hop is unavailable", "FirstHopUnknown"}},
      {row(SessionRouteError{R::FirstHopDisconnected}), {"session circuit first hop is disconnected", "FirstHopDisconnected"}},
      {row(SessionRouteError{R::IdentityMismatch}),
       {"session circuit identity does not match its relay connection", "IdentityMismatch"}},
      {row(PeerSessionError{P::InvalidPeer}), {"Invalid peer session identity", "InvalidPeer"}},
      {row(PeerSessionError{P::SelfPeer}), {"Peer session cannot target the local identity", "SelfPeer"}},
      {row(PeerSessionError{P::MalformedControl}), {"Malformed peer session control", "MalformedControl"}},
      {row(PeerSessionError{P::ControlTooLarge}), {"Peer session control exceeds its size limit", "ControlTooLarge"}},
      {row(PeerSessionError{P::UnexpectedControl}), {"Peer session control has an unexpected phase or request", "UnexpectedControl"}},
      {row(PeerSessionError{P::Capacity}), {"Peer session capacity is exhausted", "Capacity"}},
      {row(PeerSessionError{P::SetupBusy}), {"Peer session setup capacity is exhausted", "SetupBusy"}},
      {row(PeerSessionError{P::Timeout}), {"Peer session setup timed out", "Timeout"}},
      {row(PeerSessionError{P::Cancelled}), {"Peer session setup was cancelled", "Cancelled"}},
      {row(PeerSessionError{P::StateUnavailable}), {"Peer session state is unavailable", "StateUnavailable"}},
      {row(PeerSessionError{P::Transport, "reset"}), {"Peer session transport failed: reset", R"(Transport("reset"))"}},
      {row(PeerSessionError{.kind = P::Authentication, .authentication = replay}),
       {"Session record is duplicate or stale", "Authentication(Replay)"}},
      {row(PeerSessionError{.kind = P::Registry, .registry = registry}), {"No active session exists", "Registry(UnknownSession)"}},
  });
  // source() looks through Producer to the worker's detail. A closed budget has no cause to
  // report, and a Route detail is already part of the message and does not count as a cause, so
  // both give nullopt.
  EndpointSessionError from_worker{.kind = E::Producer, .producer = worker};
  EndpointSessionError from_budget{.kind = E::Producer, .producer = PowProducerError{PowProducerError::Kind::BudgetClosed}};
  EndpointSessionError from_route{.kind = E::Route, .detail = "x"};
  EXPECT_EQ(from_worker.source(), "task cancelled");
  EXPECT_EQ(from_budget.source(), std::nullopt);
  EXPECT_EQ(from_route.source(), std::nullopt);
}

TEST(RelayErrors, EndpointSessionTextsAndTheirDynamicForm) {
  using E = EndpointSessionError::Kind;
  // The fixed lengths catch a changed, lost or added character in these messages even if the
  // wording in the table above were edited along with the code.
  EXPECT_EQ(EndpointSessionError{E::OwnerMismatch}.text().size(), 54u);
  EXPECT_EQ(EndpointSessionError{E::InvalidEndpointRole}.text().size(), 36u);
  EXPECT_EQ(EndpointSessionError{E::RecipientMismatch}.text().size(), 58u);
  // Without a detail the prefix stays, including its colon and trailing space.
  EXPECT_EQ(EndpointSessionError{E::Route}.text(), "Session route construction failed: ");
  // Quotation marks in a detail reach the message unescaped; the quoting seen in the tables
  // belongs to the debug form.
  EXPECT_EQ(EndpointSessionError({.kind = E::Route, .detail = "\"quoted\""}).text(),
            "Session route construction failed: \"quoted\"");

  // Converted, the chain keeps the variant; only a worker failure brings a cause along.
  auto owner = into_error(EndpointSessionError{E::OwnerMismatch});
  EXPECT_EQ(owner.full_text(), "Endpoint session owner does not match the packet owner");
  // OwnerMismatch has no underlying failure, so the converted error stands alone in its chain.
  EXPECT_EQ(owner.cause(), nullptr);
  // Asserted first because the next line dereferences the result, and find returns a null pointer
  // when the chain holds no error of that type.
  ASSERT_NE(owner.find<EndpointSessionError>(), nullptr);
  EXPECT_EQ(owner.find<EndpointSessionError>()->kind, E::OwnerMismatch);
  // The outer error is a plain message, so the typed error has to be found further down the chain,
  // in the cause. Callers can therefore add context without losing the kind.
  auto wrapped = common::Error("VPN batch send failed").caused_by(owner);
  EXPECT_EQ(wrapped.find<EndpointSessionError>()->kind, E::OwnerMismatch);
  // The search goes by exact type: another session error type does not match, though it too is an
  // error of this library.
  EXPECT_EQ(wrapped.find<PeerSessionError>(), nullptr);

  auto worker = into_error(EndpointSessionError{
      .kind = E::Producer, .producer = PowProducerError{.kind = PowProducerError::Kind::Worker, .detail = "task cancelled"}});
  // The worker's detail becomes an error of its own below the typed one, with the same text that
  // source() gave in the test before. The typed error remains reachable too, as the last check
  // shows.
  ASSERT_NE(worker.cause(), nullptr);
  EXPECT_EQ(worker.cause()->full_text(), "task cancelled");
  EXPECT_EQ(worker.find<EndpointSessionError>()->kind, E::Producer);
}

TEST(RelayErrors, PeerSessionRegistry) {
  using K = PeerSessionRegistryError::Kind;
  // Authentication again takes its message from the wrapped establishment error: an expired
  // session reads "Session has expired" here, just as it does in the endpoint and establishment
  // tables. The debug form alone tells which layer reported it.
  expect_rows({
      {row(PeerSessionRegistryError{K::InvalidLimits}), {"Session registry limits are invalid", "InvalidLimits"}},
      {row(PeerSessionRegistryError{K::Capacity}), {"Session registry is at capacity", "Capacity"}},
      {row(PeerSessionRegistryError{K::OwnerCapacity}), {"Session owner is at capacity", "OwnerCapacity"}},
      {row(PeerSessionRegistryError{K::AlreadyEstablished}),
       {"Session establishment is already in progress or completed", "AlreadyEstablished"}},
      {row(PeerSessionRegistryError{K::UnknownPending}), {"No matching pending session challenge exists", "UnknownPending"}},
      {row(PeerSessionRegistryError{K::UnknownSession}), {"No active session exists", "UnknownSession"}},
      {row(PeerSessionRegistryError{K::DuplicateSession}), {"Session identifier already exists", "DuplicateSession"}},
      {row(PeerSessionRegistryError{K::StateUnavailable}), {"Session registry state is unavailable", "StateUnavailable"}},
      {row(PeerSessionRegistryError{.kind = K::Authentication,
                                    .authentication = SessionEstablishmentError{SessionEstablishmentError::Kind::Expired}}),
       {"Session has expired", "Authentication(Expired)"}},
  });
}

TEST(RelayErrors, ProofOfWorkAssignmentAndPacing) {
  using C = PowClaimError::Kind;
  using W = PowProducerError::Kind;
  using A = AssignmentInstallError::Kind;
  using D = PacingDeadlineError::Kind;
  // 2^100 does not fit in 64 bits, so the expected decimal text proves that work values are
  // printed in full. The cast has to come before the shift, since shifting a plain int by 100 is
  // undefined.
  PowClaimError::Work big = static_cast<PowClaimError::Work>(1) << 100;
  // Kinds with numbers print them by name in the debug form, such as Stale { received: 4, adopted:
  // 7 } for an assignment of generation 4 arriving after generation 7. Those with a single detail
  // keep the parentheses. OutOfBounds states its own message first and then appends that of the
  // wrapped policy error, unlike the wrappers that pass the inner text through alone. The types
  // without a kind, such as SessionChanged, have one fixed text each, and PreEmissionFailure takes
  // both the message and the debug name of its source.
  expect_rows({
      {row(PowClaimError{C::InvalidPolicy, "bad"}), {"invalid configured proof-of-work policy: bad", R"(InvalidPolicy("bad"))"}},
      {row(PowClaimError{C::InvalidClaim, "bad"}), {"invalid claimed proof-of-work difficulty: bad", R"(InvalidClaim("bad"))"}},
      {row(PowClaimError{C::HandshakeRoleRequired}), {"handshake role is required for the handshake command", "HandshakeRoleRequired"}},
      {row(PowClaimError{C::ModeMismatch}), {"proof-of-work mode differs from the required policy", "ModeMismatch"}},
      {row(PowClaimError{.kind = C::HashLengthBelowMinimum, .claimed = 16, .required = 32}),
       {"claimed proof-of-work hash length 16 is below required 32", "HashLengthBelowMinimum { claimed: 16, required: 32 }"}},
      {row(PowClaimError{.kind = C::WorkBelowMinimum, .claimed = 65536, .required = big}),
       {"claimed proof-of-work 65536 is below required 1267650600228229401496703205376",
        "WorkBelowMinimum { claimed: 65536, required: 1267650600228229401496703205376 }"}},
      {row(PowProducerError{W::CapacityExhausted}), {"proof-of-work producer capacity exhausted", "CapacityExhausted"}},
      {row(PowProducerError{W::BudgetClosed}), {"proof-of-work producer budget closed", "BudgetClosed"}},
      {row(PowProducerError{W::Packaging, "too big"}), {"proof-of-work packet packaging failed: too big", R"(Packaging("too big"))"}},
      {row(AssignmentInstallError{.kind = A::Stale, .received = 4, .adopted = 7}),
       {"assignment generation 4 precedes adopted generation 7", "Stale { received: 4, adopted: 7 }"}},
      {row(AssignmentInstallError{A::Superseded}), {"assignment belongs to a connection superseded by a newer one", "Superseded"}},
      {row(AssignmentInstallError{.kind = A::OutOfBounds, .policy = BandwidthPolicyError{BandwidthPolicyError::Kind::Disabled}}),
       {"assignment is outside the authenticated bounds; this identity's policy was revoked: bandwidth management is disabled",
        "OutOfBounds(Disabled)"}},
      {row(AssignmentInstallError{.kind = A::Unavailable, .detail = "closed"}),
       {"assignment could not be installed: closed", R"(Unavailable("closed"))"}},
      {row(PacingDeadlineError{D::Scheduler, PacingDeadlineError::Scheduler::Unavailable}),
       {"pacing deadline state is unavailable", "Scheduler(Unavailable)"}},
      {row(PacingDeadlineError{D::Scheduler, PacingDeadlineError::Scheduler::Capacity}),
       {"pacing deadline capacity is exhausted", "Scheduler(Capacity)"}},
      {row(PacingDeadlineError{D::Scheduler, PacingDeadlineError::Scheduler::CounterExhausted}),
       {"pacing deadline counter is exhausted", "Scheduler(CounterExhausted)"}},
      {row(PacingDeadlineError{D::PacketTooLarge}), {"received packet exceeds its admission limit", "PacketTooLarge"}},
      {row(PacingDeadlineError{D::PolicyChanged}), {"recipient bandwidth policy changed during admission", "PolicyChanged"}},
      {row(SessionChanged{}), {"peer session changed before emission", "SessionChanged"}},
      {row(SignedSessionPacketExpired{}), {"signed peer session packet expired before emission", "SignedSessionPacketExpired"}},
      {row(OwnedSendExpired{}), {"signed live session packet expired before transport emission", "OwnedSendExpired"}},
      {row(OwnedSendTimedOut{}), {"live session send timed out", "OwnedSendTimedOut"}},
      {row(PreEmissionFailure{{"stream reset", "Reset"}}), {"packet was not emitted: stream reset", "PreEmissionFailure { source: Reset }"}},
  });
  // Both errors carry a detail, yet only the worker's counts as a cause. The packaging detail
  // appears in the message and nowhere else.
  PowProducerError panicked{W::Worker, "panicked"}, packaging{W::Packaging, "x"};
  EXPECT_EQ(panicked.source(), "panicked");
  EXPECT_EQ(packaging.source(), std::nullopt);
}

TEST(RelayErrors, SessionEnvelopeErrorTexts) {
  using K = SessionEnvelopeError::Kind;
  // The actual size is one byte above the limit, and the message gives both numbers, the actual
  // one first, without digit grouping.
  EXPECT_EQ(SessionEnvelopeError({.kind = K::EnvelopeTooLarge, .actual = 1'049'089, .limit = 1'049'088}).text(),
            "Session envelope exceeds the receive limit: 1049089 > 1049088");
  // The debug form follows the data that a kind carries: two sizes print as named fields, a detail
  // is quoted in parentheses, and a single number stands there unquoted, as in
  // InvalidTagLength(3).
  EXPECT_EQ(SessionEnvelopeError({.kind = K::BlockTooLarge, .actual = 5, .limit = 4}).debug(), "BlockTooLarge { actual: 5, limit: 4 }");
  EXPECT_EQ(SessionEnvelopeError({.kind = K::MalformedBlock, .detail = "x"}).debug(), R"(MalformedBlock("x"))");
  EXPECT_EQ(SessionEnvelopeError({.kind = K::InvalidTagLength, .number = 3}).debug(), "InvalidTagLength(3)");
}

TEST(RelayErrors, BandwidthPolicy) {
  using B = BandwidthPolicyError::Kind;
  // As in the proof-of-work table, a value beyond 64 bits checks that the required work is neither
  // cut off nor rounded.
  BandwidthPolicyError::Work big = static_cast<BandwidthPolicyError::Work>(1) << 100;
  // The members first and second have no fixed meaning; the kind decides their labels. For
  // Underworked and HashLengthBelowPolicy they print as claimed and required, for
  // AssignmentAboveMaximum as assigned and maximum. Swapping them would still compile but turn the
  // message round: first 5 and second 4 must read as work 5 exceeding the maximum 4. ModeMismatch
  // shares its debug name with the proof-of-work claim error, but its message speaks of the
  // bandwidth policy, so the two must not be merged.
  expect_rows({
      {row(BandwidthPolicyError{B::Disabled}), {"bandwidth management is disabled", "Disabled"}},
      {row(BandwidthPolicyError{B::InvalidAdvertisement}), {"advertised client bandwidth must be greater than zero", "InvalidAdvertisement"}},
      {row(BandwidthPolicyError{B::IdentityCapacityExhausted}), {"bandwidth identity capacity is exhausted", "IdentityCapacityExhausted"}},
      {row(BandwidthPolicyError{B::IdentityNotRegistered}), {"bandwidth identity is not registered", "IdentityNotRegistered"}},
      {row(BandwidthPolicyError{B::ChannelClosed}), {"bandwidth channel is closed", "ChannelClosed"}},
      {row(BandwidthPolicyError{B::InvalidDifficulty, "bad"}), {"invalid proof-of-work difficulty: bad", R"(InvalidDifficulty("bad"))"}},
      {row(BandwidthPolicyError{B::ModeMismatch}), {"proof-of-work mode differs from the bandwidth policy", "ModeMismatch"}},
      {row(BandwidthPolicyError{.kind = B::Underworked, .first = 7, .second = big}),
       {"proof-of-work is below bandwidth policy: claimed 7, required 1267650600228229401496703205376",
        "Underworked { claimed: 7, required: 1267650600228229401496703205376 }"}},
      {row(BandwidthPolicyError{.kind = B::HashLengthBelowPolicy, .first = 16, .second = 32}),
       {"proof-of-work hash length is below bandwidth policy: claimed 16, required 32",
        "HashLengthBelowPolicy { claimed: 16, required: 32 }"}},
      {row(BandwidthPolicyError{.kind = B::AssignmentAboveMaximum, .first = 5, .second = 4}),
       {"bandwidth assignment work 5 exceeds the maximum scaled work 4", "AssignmentAboveMaximum { assigned: 5, maximum: 4 }"}},
      {row(BandwidthPolicyError{B::StateUnavailable}), {"bandwidth manager state is unavailable", "StateUnavailable"}},
      {row(BandwidthPolicyError{B::InvalidIdentityPolicy, "x"}), {"invalid identity bandwidth policy: x", R"(InvalidIdentityPolicy("x"))"}},
      {row(BandwidthPolicyError{B::IdentityPolicyCapacityExhausted}),
       {"identity bandwidth policy capacity is exhausted", "IdentityPolicyCapacityExhausted"}},
      {row(BandwidthPolicyError{B::UnrepresentableIdentityExpiry}),
       {"identity bandwidth policy expiry cannot be represented by the local clock", "UnrepresentableIdentityExpiry"}},
  });
}

// A kind no enumerator names (a cast from a wire byte can make one) reads as empty in both
// forms, instead of reading past a table.
template <typename E>
Row outside_enumeration() {
  // Kind has to be the first member of each type, since the braces fill it by position and leave
  // the rest at their defaults. The number 200 fits in one byte and must lie beyond the last
  // enumerator of every type listed below; otherwise a real kind would be tested.
  return row(E{static_cast<typename E::Kind>(200)});
}

TEST(RelayErrors, KindOutsideItsEnumerationReadsEmpty) {
  // Both texts have to be empty, so an unknown kind shows neither a neighbouring kind's message
  // nor a stray prefix or pair of brackets.
  const Row empty{"", ""};
  // The template argument is spelled out on each line because the function takes no parameter from
  // which it could be deduced. Types without a Kind, such as SessionChanged, cannot be listed
  // here. The handshake, management and stream batch errors have no table of texts above, so this
  // is where they are checked.
  expect_rows({
      {outside_enumeration<EncryptionError>(), empty},
      {outside_enumeration<SessionEstablishmentError>(), empty},
      {outside_enumeration<PeerSessionRegistryError>(), empty},
      {outside_enumeration<SessionRouteError>(), empty},
      {outside_enumeration<PeerSessionError>(), empty},
      {outside_enumeration<PacingDeadlineError>(), empty},
      {outside_enumeration<EndpointSessionError>(), empty},
      {outside_enumeration<PowProducerError>(), empty},
      {outside_enumeration<PowClaimError>(), empty},
      {outside_enumeration<BandwidthPolicyError>(), empty},
      {outside_enumeration<AssignmentInstallError>(), empty},
      {outside_enumeration<SessionEnvelopeError>(), empty},
      {outside_enumeration<ChannelHandshakeError>(), empty},
      {outside_enumeration<ManagementError>(), empty},
      {outside_enumeration<StreamBatchError>(), empty},
  });
}

}  // namespace relay_lib_errors_test
