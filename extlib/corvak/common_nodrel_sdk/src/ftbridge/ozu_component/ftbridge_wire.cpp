#include "extlib/corvak/common_nodrel_sdk/src/ftbridge/ozu_component/ftbridge_wire.h"

#include "ftbSoapH.h"

namespace QVFT::wire {

namespace {

// Static storage keeps the type pointers set in Header valid while a request is written.
char kIntType[] = "xsd:int";

// Reads one answer whose element is `tag` into `answer` with the generated
// reader; a fault or another element fails it.
template <class Answer, class Reader>
int ReceiveAnswer(soap* s, Answer& answer, const char* tag, Reader read) {
  if (soap_begin_recv(s) || soap_envelope_begin_in(s) || soap_recv_header(s) ||
      soap_body_begin_in(s)) {
    return s->error;
  }
  // When the expected element is missing, the body may hold a fault; reading it here gives Finish
  // its text.
  if (!read(s, &answer, tag, nullptr) || s->error) return soap_recv_fault(s, 0);
  if (soap_body_end_in(s) || soap_envelope_end_in(s) || soap_end_recv(s)) return s->error;
  return SOAP_OK;
}

}  // namespace

// Owns the gSOAP context together with the header structures and the endpoint text it is given
// pointers to, so these live as long as the context does.
struct Channel::Soap {
  Soap() : s(soap_new1(SOAP_IO_KEEPALIVE)) {
    soap_set_namespaces(s, namespaces);
    // Requests are plain envelopes; answers may come with an HTTP head.
    soap_set_omode(s, SOAP_ENC_PLAIN);
    s->connect_timeout = 10;
    s->recv_timeout = 180;
    s->send_timeout = 180;
    // These limits bound what an answer can make the parser accept: the whole message, the nesting
    // depth and the length of a string.
    s->recv_maxlength = kMaxMessageSize;
    s->maxlevel = kMaxNesting;
    s->maxlength = static_cast<long>(kMaxMessageSize);
  }
  ~Soap() {
    // The order matters: managed objects are destroyed first, then the remaining data is freed,
    // and the context goes last.
    soap_destroy(s);
    soap_end(s);
    soap_free(s);
  }
  // The header of the next request.
  void Header(int message_id) {
    // What the last answer allocated goes now.
    soap_destroy(s);
    soap_end(s);
    header = {};
    desc = {};
    desc.RequestFlag.xsi__type = kIntType;
    desc.RequestFlag.__item = 1;
    desc.MessageId.xsi__type = kIntType;
    desc.MessageId.__item = message_id;
    header.messDesc = &desc;
    s->header = &header;
  }
  std::string endpoint;
  soap* s;
  SOAP_ENV__Header header{};
  message_desc desc{};
};

Channel::Channel() : soap_(std::make_unique<Soap>()) {}
// Closes the socket while soap_ still exists.
Channel::~Channel() { Close(); }

void Channel::SetTimeouts(int connect, int receive, int send) {
  soap_->s->connect_timeout = connect;
  soap_->s->recv_timeout = receive;
  soap_->s->send_timeout = send;
}

bool Channel::Open(std::uint16_t port) {
  Close();
  soap* s = soap_->s;
  soap_->endpoint = "http://127.0.0.1:" + std::to_string(port);
  // Splits the address into s->host and s->port, which the next call reads, so it has to come
  // first.
  soap_set_endpoint(s, soap_->endpoint.c_str());
  s->socket = s->fopen(s, soap_->endpoint.c_str(), s->host, s->port);
  if (!soap_valid_socket(s->socket)) {
    error_ = "connect to 127.0.0.1:" + std::to_string(port) + " failed";
    return false;
  }
  // Keeps the socket open after an answer, so that later requests use the same connection.
  s->keep_alive = 1;
  // Set last, so that IsOpen stays false after a failed attempt.
  port_ = port;
  return true;
}

void Channel::Close() {
  soap* s = soap_->s;
  // The forced close is needed because gSOAP's ordinary close leaves a kept-alive socket open.
  if (soap_valid_socket(s->socket)) soap_force_closesock(s);
  port_ = 0;
}

// The port alone is not enough, since gSOAP can close the socket by itself while port_ keeps its
// number.
bool Channel::IsOpen() const { return port_ != 0 && soap_valid_socket(soap_->s->socket); }

// Builds a text such as "soap error N: reason (detail)", leaving out the parts that are absent.
// Success leaves error_ as it was.
bool Channel::Finish(int code) {
  if (code == SOAP_OK) return true;
  soap* s = soap_->s;
  const char* const* detail = soap_faultdetail(s);
  error_ = "soap error " + std::to_string(code);
  // A SOAP 1.1 fault string, or the reason of a SOAP 1.2 fault.
  const char* text = *soap_faultstring(s);
  if (!text && s->fault && s->fault->SOAP_ENV__Reason) {
    text = s->fault->SOAP_ENV__Reason->SOAP_ENV__Text;
  }
  if (text) error_ += std::string(": ") + text;
  if (detail && *detail) error_ += std::string(" (") + *detail + ")";
  Close();
  return false;
}

template <class Answer, class Send, class Read>
bool Channel::Exchange(int message_id, Answer& answer, const char* tag, Send send, Read read) {
  // Without this test the generated send function would open a connection by itself, bypassing
  // Open and the caller's checks before it.
  if (!IsOpen()) return Finish(SOAP_TCP_ERROR);
  soap_->Header(message_id);
  int code = send(soap_->s, soap_->endpoint.c_str());
  // No answer is awaited after a failed send; the send's own code goes to Finish.
  if (code == SOAP_OK) code = ReceiveAnswer(soap_->s, answer, tag, read);
  return Finish(code);
}

bool Channel::CreateReceiver(int message_id, bool use_updater_folder,
                             CreateReceiverAnswer& answer) {
  qvftbridge_CreateReceiverResponse r;
  if (!Exchange(
          message_id, r, "qvftbridge-CreateReceiverResponse",
          [&](soap* s, const char* to) {
            return soap_send_qvftbridge_CreateReceiver(s, to, nullptr, use_updater_folder);
          },
          soap_get_qvftbridge_CreateReceiverResponse)) {
    return false;
  }
  // Filled by position, so the order here must match the declaration of the answer structure. A
  // failed exchange leaves the caller's answer unchanged.
  answer = {r.receiverId, r.res, r.nVersion};
  return true;
}

bool Channel::Connect(int message_id, const std::wstring& receiver, bool to_master, bool only_ua,
                      ConnectAnswer& answer) {
  qvftbridge_ConnectResponse r;
  if (!Exchange(
          message_id, r, "qvftbridge-ConnectResponse",
          [&](soap* s, const char* to) {
            return soap_send_qvftbridge_Connect(s, to, nullptr, receiver, to_master, only_ua);
          },
          soap_get_qvftbridge_ConnectResponse)) {
    return false;
  }
  answer = {r.res, r.remoteLocation};
  return true;
}

bool Channel::ConnectAsync(int message_id, const std::wstring& receiver, bool to_master,
                           bool only_ua, bool repeat, int timeout_ms, ConnectAnswer& answer) {
  qvftbridge_ConnectAsyncResponse r;
  if (!Exchange(
          message_id, r, "qvftbridge-ConnectAsyncResponse",
          [&](soap* s, const char* to) {
            // timeout_ms travels to the service inside the message. The wait on the socket is
            // still governed by the receive time-out, which should be the longer of the two.
            return soap_send_qvftbridge_ConnectAsync(s, to, nullptr, receiver, to_master, only_ua,
                                                     repeat, timeout_ms);
          },
          soap_get_qvftbridge_ConnectAsyncResponse)) {
    return false;
  }
  answer = {r.res, r.remoteLocation};
  return true;
}

bool Channel::GetFileInfo(int message_id, const std::wstring& receiver, const std::wstring& file,
                          int busy_attempt, FileInfoAnswer& answer) {
  qvftbridge_GetFileInfoResponse r;
  if (!Exchange(
          message_id, r, "qvftbridge-GetFileInfoResponse",
          [&](soap* s, const char* to) {
            return soap_send_qvftbridge_GetFileInfo(s, to, nullptr, receiver, file, busy_attempt);
          },
          soap_get_qvftbridge_GetFileInfoResponse)) {
    return false;
  }
  answer.info = {r.info.fileName, r.info.isDir, r.info.readPermission, r.info.createTime,
                 r.info.fullFileSize};
  // The service's verdict is separate from the return value: true says that the exchange worked,
  // even when res is not 0.
  answer.res = r.res;
  return true;
}

bool Channel::GetNextFileChunk(int message_id, const std::wstring& receiver,
                               const std::wstring& file, std::uint64_t start,
                               std::uint64_t needed, int busy_attempt, ChunkAnswer& answer) {
  qvftbridge_GetNextFileChunkResponse r;
  if (!Exchange(
          message_id, r, "qvftbridge-GetNextFileChunkResponse",
          [&](soap* s, const char* to) {
            return soap_send_qvftbridge_GetNextFileChunk(s, to, nullptr, receiver, file, start,
                                                         needed, busy_attempt);
          },
          soap_get_qvftbridge_GetNextFileChunkResponse)) {
    return false;
  }
  const auto& c = r.chunk;
  answer.fileName = c.fileName;
  answer.fileId = c.fileId;
  answer.CRC = c.CRC;
  answer.startPosInFile = c.startPosInFile;
  answer.fullFileSize = c.fullFileSize;
  // Clearing first keeps bytes of an earlier chunk out of a reused answer. A null pointer or a
  // size of 0 then leaves it empty. The length is not compared with `needed` here; that is left to
  // the caller.
  answer.buff.clear();
  if (c.buff.__ptr && c.buff.__size > 0) {
    answer.buff.assign(c.buff.__ptr, c.buff.__ptr + c.buff.__size);
  }
  answer.res = r.res;
  return true;
}

// Ends the receiver on the service side by its id; the connection itself stays open after a
// successful exchange.
bool Channel::ReleaseReceiver(int message_id, const std::wstring& receiver, std::int64_t& res) {
  qvftbridge_ReleaseReceiverResponse r;
  if (!Exchange(
          message_id, r, "qvftbridge-ReleaseReceiverResponse",
          [&](soap* s, const char* to) {
            return soap_send_qvftbridge_ReleaseReceiver(s, to, nullptr, receiver);
          },
          soap_get_qvftbridge_ReleaseReceiverResponse)) {
    return false;
  }
  res = r.res;
  return true;
}

}  // namespace QVFT::wire
