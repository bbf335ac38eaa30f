#include "agent/daemon/agent.h"
#include "agent/daemon/response.h"
#include "agent/enroll/enroll.h"
#include "agent/pki/pki.h"

namespace kelto::daemon {

ipc::Response Agent::enroll(const ipc::Request& request) {
  // Runs on the credentials strand for the whole enrollment, Controller call included, so that
  // two enrollments never race and "status" sees the finished result.
  if (request.SessionJWT.empty()) return Failure("sessionJwt is required");
  if (request.IdentityID.empty()) return Failure("identityId is required");
  if (request.DeviceLabel.empty()) return Failure("deviceLabel is required");
  if (enroll::IsEnrolled(cfg_.DataDir)) return Failure("this device is already enrolled");

  auto key = pki::EnsureKeypair(cfg_.DataDir);
  if (!key) return Failure(key.error().message());
  auto csr = pki::BuildCsr(request.IdentityID, *key);
  if (!csr) return Failure(csr.error().message());
  auto result = enroll::Enroll(*cfg_.HTTPClient, cfg_.ControllerURL, request.SessionJWT,
                               request.DeviceLabel, *csr);
  if (!result) return Failure(result.error().message());
  if (Status saved = enroll::SaveCredentials(cfg_.DataDir, *result); !saved) {
    return Failure(saved.error().message());
  }
  ipc::Response response = Success();
  response.Enrolled = true;
  response.UserAgentID = result->UserAgentID;
  response.GatewayAddress = result->GatewayAddress;
  return response;
}

}  // namespace kelto::daemon
