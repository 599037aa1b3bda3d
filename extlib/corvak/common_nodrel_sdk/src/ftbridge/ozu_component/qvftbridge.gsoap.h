// The bridge service's contract as soapcpp2 reads it: SOAP 1.1, literal
// body, unqualified elements (a single "_" in a name stands for "-").
// Generated at build time into the client's serializers.

//gsoap qvftbridge service name: qvftbridge
//gsoap qvftbridge service encoding: literal

typedef std::wstring xsd__wstring;
typedef bool xsd__boolean;
typedef int xsd__int;
typedef long long xsd__long;
typedef unsigned long long xsd__unsignedLong;

// The chunk's bytes, base64 on the wire.
struct xsd__qvft_file_chunk_buff {
  unsigned char* __ptr;
  int __size;
};

// A header field written with xsi:type="xsd:int".
struct message_desc_int {
  @char* xsi__type;
  int __item;
};

struct message_desc {
  struct message_desc_int RequestFlag;
  struct message_desc_int MessageId;
};

struct SOAP_ENV__Header {
  struct message_desc* messDesc;
};

struct qvft_file_info_t {
  xsd__wstring fileName;
  xsd__boolean isDir;
  xsd__boolean readPermission;
  xsd__unsignedLong createTime;
  xsd__unsignedLong fullFileSize;
};

struct qvft_file_chunk_t {
  xsd__wstring fileName;
  xsd__wstring fileId;
  xsd__unsignedLong CRC;
  xsd__unsignedLong startPosInFile;
  xsd__unsignedLong fullFileSize;
  struct xsd__qvft_file_chunk_buff buff;
};

struct qvftbridge_CreateReceiverResponse {
  xsd__wstring receiverId;
  xsd__long res;
  xsd__long nVersion;
};
int qvftbridge_CreateReceiver(xsd__boolean useUpdaterFolder,
                              struct qvftbridge_CreateReceiverResponse& r);

struct qvftbridge_ConnectResponse {
  xsd__long res;
  xsd__wstring remoteLocation;
};
int qvftbridge_Connect(xsd__wstring receiverId, xsd__boolean toMasterServer,
                       xsd__boolean bUseOnlyUA, struct qvftbridge_ConnectResponse& r);

struct qvftbridge_ConnectAsyncResponse {
  xsd__long res;
  xsd__wstring remoteLocation;
};
int qvftbridge_ConnectAsync(xsd__wstring receiverId, xsd__boolean toMasterServer,
                            xsd__boolean bUseOnlyUA, xsd__boolean bRepeatAttempts,
                            xsd__int nTimeout, struct qvftbridge_ConnectAsyncResponse& r);

struct qvftbridge_GetFileInfoResponse {
  struct qvft_file_info_t info;
  xsd__long res;
};
int qvftbridge_GetFileInfo(xsd__wstring receiverId, xsd__wstring fileName,
                           xsd__int nBusyRetryAttempt, struct qvftbridge_GetFileInfoResponse& r);

struct qvftbridge_GetNextFileChunkResponse {
  struct qvft_file_chunk_t chunk;
  xsd__long res;
};
int qvftbridge_GetNextFileChunk(xsd__wstring receiverId, xsd__wstring fileName,
                                xsd__unsignedLong startFilePos, xsd__unsignedLong neededSize,
                                xsd__int nBusyRetryAttempt,
                                struct qvftbridge_GetNextFileChunkResponse& r);

struct qvftbridge_ReleaseReceiverResponse {
  xsd__long res;
};
int qvftbridge_ReleaseReceiver(xsd__wstring receiverId,
                               struct qvftbridge_ReleaseReceiverResponse& r);
