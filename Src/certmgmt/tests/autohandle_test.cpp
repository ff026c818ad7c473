// Holders that own or borrow OpenSSL objects, and copies of whole
// certificate-context records.
#include "CertMgtX509/AutoHandle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "CertMgtX509/tests/cert_fixtures.h"
#include "certmgmt/CertContext.h"
#include "core/errors/exceptions.h"
#include "log_capture.h"

namespace {

struct Thing {
    int id;
};
std::atomic<int> g_released{0};
std::atomic<int> g_duplicated{0};
void ReleaseThing(Thing* thing) {
    ++g_released;
    delete thing;
}
Thing* DuplicateThing(Thing* thing) {
    ++g_duplicated;
    return new Thing{thing->id};
}
using ThingHolder = ywCertMgmt::AutoHandle_t<Thing, &ReleaseThing, &DuplicateThing>;

class AutoHandles : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        zvtest::FreshLogCaptureTest::SetUp();
        g_released = 0;
        g_duplicated = 0;
    }
};

TEST_F(AutoHandles, CopiesOfOwnersDuplicateAndCopiesOfBorrowersBorrow) {
    Thing borrowed{7};
    {
        const ThingHolder owner(new Thing{1});
        const ThingHolder copy(owner);
        EXPECT_NE(copy.get(), owner.get());
        EXPECT_EQ(copy.get()->id, 1);
        EXPECT_TRUE(copy.owned());

        const ThingHolder borrower(&borrowed, false);
        const ThingHolder again(borrower);
        EXPECT_EQ(again.get(), &borrowed);
        EXPECT_FALSE(again.owned());

        // A null handle stays null, and nothing is duplicated for it.
        const ThingHolder empty(nullptr);
        const ThingHolder emptyCopy(empty);
        EXPECT_EQ(emptyCopy.get(), nullptr);
    }
    EXPECT_EQ(g_duplicated.load(), 1);
    EXPECT_EQ(g_released.load(), 2);
}

TEST_F(AutoHandles, AssignmentReleasesTheOldHandleAndSurvivesSelfAssignment) {
    ThingHolder target(new Thing{1});
    const ThingHolder source(new Thing{2});
    target = source;
    EXPECT_EQ(g_released.load(), 1);
    EXPECT_EQ(target.get()->id, 2);
    EXPECT_NE(target.get(), source.get());

    Thing* held = target.get();
    auto& alias = target;
    target = alias;
    EXPECT_EQ(target.get(), held);
    EXPECT_TRUE(target.owned());
    EXPECT_EQ(g_released.load(), 1);

    ThingHolder moved(new Thing{3});
    target = std::move(moved);
    EXPECT_EQ(g_released.load(), 2);
    EXPECT_EQ(target.get()->id, 3);
    EXPECT_EQ(moved.get(), nullptr);

    target.reset();
    EXPECT_EQ(g_released.load(), 3);
    EXPECT_EQ(target.get(), nullptr);
}

TEST_F(AutoHandles, ACopiedCertificateOutlivesItsSource) {
    const auto& f = certtest::Get();
    auto source =
        std::make_unique<ywCertMgmt::AutoCertContext_X509_t>(certtest::Ref(f.agent.get()));
    const ywCertMgmt::AutoCertContext_X509_t copy(*source);
    source.reset();
    EXPECT_TRUE(certtest::SameCertificate(copy.get(), f.agent.get()));
    EXPECT_NE(copy.get(), f.agent.get());
}

ywCertMgmt::AutoCertContext_t MakeRecord(X509* certificate, EVP_PKEY* key, STACK_OF(X509) * chain) {
    auto record = std::make_unique<ywCertMgmt::CertContext_t>();
    record->certificate = ywCertMgmt::AutoCertContext_X509_t(certificate);
    record->privateKey = ywCertMgmt::Auto_EVP_PKEY_t(key);
    record->chain = ywCertMgmt::AutoCertContext_STACK_X509_t(chain);
    return ywCertMgmt::AutoCertContext_t(record.release());
}

TEST_F(AutoHandles, CopyingAnOwningRecordDuplicatesItsMembers) {
    const auto& f = certtest::Get();
    const auto certOnly = MakeRecord(certtest::Ref(f.agent.get()), nullptr, nullptr);
    const ywCertMgmt::AutoCertContext_t copy(certOnly);
    ASSERT_NE(copy.get(), nullptr);
    EXPECT_NE(copy.get(), certOnly.get());
    EXPECT_TRUE(copy.owned());
    EXPECT_NE(copy.certificate(), certOnly.certificate());
    EXPECT_TRUE(certtest::SameCertificate(copy.certificate(), f.agent.get()));
    EXPECT_EQ(copy.privateKey(), nullptr);
    EXPECT_EQ(copy.chain(), nullptr);

    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, certtest::Ref(f.chainOne.get()));
    const auto full =
        MakeRecord(certtest::Ref(f.agent.get()), certtest::Ref(f.agentKey.get()), chain);
    const ywCertMgmt::AutoCertContext_t fullCopy(full);
    EXPECT_NE(fullCopy.privateKey(), full.privateKey());
    EXPECT_EQ(EVP_PKEY_eq(fullCopy.privateKey(), f.agentKey.get()), 1);
    ASSERT_EQ(sk_X509_num(fullCopy.chain()), 1);
    EXPECT_NE(sk_X509_value(fullCopy.chain(), 0), sk_X509_value(full.chain(), 0));

    // A borrowing holder shares the record; an empty owner copies as empty.
    const ywCertMgmt::AutoCertContext_t view(full.get(), false);
    const ywCertMgmt::AutoCertContext_t viewCopy(view);
    EXPECT_EQ(viewCopy.get(), full.get());
    EXPECT_FALSE(viewCopy.owned());
    const ywCertMgmt::AutoCertContext_t empty(nullptr);
    const ywCertMgmt::AutoCertContext_t emptyCopy(empty);
    EXPECT_EQ(emptyCopy.get(), nullptr);
    EXPECT_TRUE(emptyCopy.owned());
}

// A copy that silently lost its chain would be taken for another context:
// a member that is there but cannot be duplicated fails the whole copy.
TEST_F(AutoHandles, ARecordWhoseChainCannotBeDuplicatedIsNotCopied) {
    const auto& f = certtest::Get();
    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, certtest::Ref(f.chainOne.get()));
    sk_X509_push(chain, nullptr);
    const auto record = MakeRecord(certtest::Ref(f.agent.get()), nullptr, chain);

    for (int way = 0; way < 2; ++way) {
        SCOPED_TRACE(way == 0 ? "CloneCertificateContext" : "copy of the holder");
        zvtest::ClearLog();
        try {
            if (way == 0) {
                delete ywCertMgmt::CloneCertificateContext(*record.get());
            } else {
                const ywCertMgmt::AutoCertContext_t copy(record);
            }
            ADD_FAILURE() << "no exception";
        } catch (const w32_exception& e) {
            EXPECT_EQ(e.GetErrorCode(), 6u);
            EXPECT_STREQ(e.what(), "failed to duplicate certificate context");
        }
        const auto lines = zvtest::LinesContaining("failed to duplicate certificate context");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, ywCore::logger::error);
        EXPECT_TRUE(zvtest::AnyLogContains("STACK_OF(X509)* was not duplicated"));
    }
    EXPECT_EQ(sk_X509_num(record.chain()), 2);
    EXPECT_EQ(record.certificate(), record.get()->certificate.get());
}

}  // namespace
