#pragma once

#include "tavsen/crypto/byte_view.h"

// Object identifiers the signature library compares against, as the contents
// octets of their DER encoding.
namespace tavsen {

// X.509 extensions and key purposes.
ByteView OidAuthorityKeyIdentifier();
ByteView OidSubjectKeyIdentifier();
ByteView OidKeyUsage();
ByteView OidBasicConstraints();
ByteView OidExtKeyUsage();
ByteView OidCrlDistributionPoints();
ByteView OidAnyExtendedKeyUsage();
ByteView OidServerAuth();
ByteView OidClientAuth();
ByteView OidCodeSigning();
ByteView OidEmailProtection();
ByteView OidTimeStamping();
ByteView OidOcspSigning();

// CMS and PKCS #9.
ByteView OidSignedData();
ByteView OidTstInfo();
ByteView OidContentType();
ByteView OidMessageDigest();
ByteView OidSigningTime();
ByteView OidTimeStampToken();

// GOST.
ByteView OidStreebog256();
ByteView OidStreebog512();
ByteView OidGost2012Key256();
ByteView OidGost2012Key512();
ByteView OidGost2012Sign256();
ByteView OidGost2012Sign512();
ByteView OidCryptoProA();
ByteView OidCryptoProB();
ByteView OidCryptoProC();
ByteView OidTc26Gost256A();
ByteView OidTc26Gost512A();
ByteView OidTc26Gost512B();
ByteView OidTc26Gost512C();

// The maker's arc.
ByteView OidProductUsage();
ByteView OidSignedContainer();
ByteView OidHashListContent();
ByteView OidDigestContent();
ByteView OidDriverUsage();

// 1 when the view holds the identifier.
int OidIs(const ByteView* view, ByteView oid);

// Digest kind (1 Streebog-256, 2 Streebog-512) of a digest OID, 0 otherwise.
uint32_t OidDigestKind(const ByteView* oid);
// Curve kind 1-7 of a public-key parameter set OID, 0 otherwise.
uint32_t OidCurveKind(const ByteView* oid);

}  // namespace tavsen
