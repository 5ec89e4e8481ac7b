#include "Unit1.h"

#include "Unit1.design.h"

#include <classes/SysUtils.h>

using namespace cw;

TForm1* Form1 = nullptr;

const String& Form1Design() {
  static const String design(reinterpret_cast<const char*>(kUnit1Design), sizeof kUnit1Design);
  return design;
}

TForm1::TForm1(TComponent* AOwner) : TForm1(AOwner, Form1Design()) {}

TForm1::TForm1(TComponent* AOwner, const String& design) : TForm(AOwner) { LoadDesign(design); }

void TForm1::Log(const String& line) { Memo1->Lines()->Add(line); }

// ---- buttons ----

// Connect: the ident responder listens first, so that the server's ident
// query finds it; when it cannot listen, the error ends the click here and
// the client does not connect.
void TForm1::Button3Click(TObject*) {
  FRefused.clear();  // a new connection may find the nicknames free
  ident1->StartListening();
  irc1->Connect();
}

void TForm1::Button1Click(TObject*) { irc1->JoinChannel(sendto->Text()); }

void TForm1::Button2Click(TObject*) { irc1->PartChannel(sendto->Text()); }

void TForm1::Button4Click(TObject*) { irc1->SendRawCommand(Edit1->Text()); }

void TForm1::Button7Click(TObject*) { irc1->SendPrivateMsg(sendto->Text(), Edit1->Text()); }

void TForm1::Button8Click(TObject*) { irc1->SendChannelMsg(sendto->Text(), Edit1->Text()); }

// LONGIP to DottedIP: the low 32 bits of a 64-bit number, so the whole
// unsigned range passes and -1 reads as 4294967295. A text that is not a
// number raises before anything is changed.
void TForm1::Button5Click(TObject*) {
  const int64_t value = StrToInt64(Edit2->Text());
  Edit3->SetText(irc1->LongIPToDottedIP(static_cast<uint32_t>(value)));
}

// DOTTEDIP to LongIP: shown as an unsigned number, never negative.
void TForm1::Button6Click(TObject*) { Edit3->SetText(UIntToStr(irc1->DottedIPToLongIP(Edit2->Text()))); }

// ---- client events: one log line each (two for a private message) ----

void TForm1::irc1Connected(TObject*, TCustomWinSocket*) { Log("CONNECTED!"); }

void TForm1::irc1RawData(TObject*, const String& RawData) { Log("Raw> " + TrimRight(RawData)); }

void TForm1::irc1Ping(TObject*, const String& AutoReply, const String&) { Log(AutoReply); }

void TForm1::irc1ChannelMsg(TObject*, const String&, const String& shortfrom, const String& Chan,
                            const String& messages, const String&) {
  Log("[" + Chan + "]  <" + shortfrom + "> " + messages);
}

void TForm1::irc1PrivateMsg(TObject*, const String&, const String& shortfrom, const String& priv,
                            const String& messages, const String& RawData) {
  Log("[" + priv + "]  <" + shortfrom + "> " + messages);
  Log("Raw> " + TrimRight(RawData));
}

void TForm1::irc1JoinMsg(TObject*, const String& From, const String&, const String& chan, const String&) {
  Log("[JOIN] " + From + ": " + chan);
}

void TForm1::irc1PartMsg(TObject*, const String& From, const String&, const String& chan, const String&) {
  Log("[PART] " + From + ": " + chan);
}

void TForm1::irc1QuitMsg(TObject*, const String& From, const String&, const String& QuitMsg, const String&) {
  Log("[QUIT] " + From + ": " + QuitMsg);
}

void TForm1::irc1NickChange(TObject*, const String& OldNickLong, const String& OldNickShort, const String& NewNick,
                            const String&) {
  Log("[OLD NICK Long version] " + OldNickLong + " [OLD NICK Short version] " + OldNickShort + " [NEW NICK] " +
      NewNick);
}

void TForm1::irc1332(TObject*, const String& chan, const String& topic, const String&) {
  Log("[TOPIC] " + chan + ": " + topic);
}

// Nick in use: try the other nick. ChangeNick moves the current nick into
// AltNickName, so a second refusal swaps back. Once each of the two was
// refused twice, the server will go on refusing them: no more tries (they
// would go back and forth for as long as the server lets us), one line
// says why.
void TForm1::irc1433(TObject*, const String& NickInUse, const String&) {
  const String& other = irc1->AltNickName();
  if (++FRefused[NickInUse] >= 2 && FRefused[other] >= 2) {
    Log("Nicknames " + NickInUse + " and " + other + " were each refused twice: no more tries");
    return;
  }
  irc1->ChangeNick(other);
}

const TClassInfo& TForm1::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TForm1>("TForm1", &TForm::StaticClassInfo())
                                     .Field("Edit1", &TForm1::Edit1)
                                     .Field("Button1", &TForm1::Button1)
                                     .Field("Button2", &TForm1::Button2)
                                     .Field("ident1", &TForm1::ident1)
                                     .Field("Button3", &TForm1::Button3)
                                     .Field("Button4", &TForm1::Button4)
                                     .Field("irc1", &TForm1::irc1)
                                     .Field("Edit2", &TForm1::Edit2)
                                     .Field("Button5", &TForm1::Button5)
                                     .Field("Button6", &TForm1::Button6)
                                     .Field("Edit3", &TForm1::Edit3)
                                     .Field("Button7", &TForm1::Button7)
                                     .Field("Label1", &TForm1::Label1)
                                     .Field("sendto", &TForm1::sendto)
                                     .Field("Button8", &TForm1::Button8)
                                     .Field("Memo1", &TForm1::Memo1)
                                     .Method("Button3Click", &TForm1::Button3Click)
                                     .Method("Button1Click", &TForm1::Button1Click)
                                     .Method("Button2Click", &TForm1::Button2Click)
                                     .Method("irc1RawData", &TForm1::irc1RawData)
                                     .Method("Button4Click", &TForm1::Button4Click)
                                     .Method("irc1Ping", &TForm1::irc1Ping)
                                     .Method("irc1PrivateMsg", &TForm1::irc1PrivateMsg)
                                     .Method("irc1ChannelMsg", &TForm1::irc1ChannelMsg)
                                     .Method("irc1JoinMsg", &TForm1::irc1JoinMsg)
                                     .Method("irc1QuitMsg", &TForm1::irc1QuitMsg)
                                     .Method("irc1Connected", &TForm1::irc1Connected)
                                     .Method("irc1PartMsg", &TForm1::irc1PartMsg)
                                     .Method("irc1433", &TForm1::irc1433)
                                     .Method("irc1332", &TForm1::irc1332)
                                     .Method("Button5Click", &TForm1::Button5Click)
                                     .Method("Button6Click", &TForm1::Button6Click)
                                     .Method("Button7Click", &TForm1::Button7Click)
                                     .Method("Button8Click", &TForm1::Button8Click)
                                     .Method("irc1NickChange", &TForm1::irc1NickChange)
                                     .Build();
  return info;
}

namespace {
struct Registration {
  Registration() { RegisterClass(TForm1::StaticClassInfo()); }
} registration;
}  // namespace
