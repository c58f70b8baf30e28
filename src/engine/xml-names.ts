// The names of the KeePass XML document's elements and attributes, as the
// reader takes them and the writer spells them: one spelling for both, so
// a name cannot be read one way and written another.
//
// Enums rather than constants: the bundler puts an enum's value in place as
// a literal, so the reader's switches stay switches over literals (which the
// script engines dispatch at a glance) and the writer's tags stay literal
// text, folded into the strings around them.

export enum El {
  KeePassFile = 'KeePassFile',
  Meta = 'Meta',
  Root = 'Root',

  // Meta
  Generator = 'Generator',
  HeaderHash = 'HeaderHash',
  SettingsChanged = 'SettingsChanged',
  DatabaseName = 'DatabaseName',
  DatabaseNameChanged = 'DatabaseNameChanged',
  DatabaseDescription = 'DatabaseDescription',
  DatabaseDescriptionChanged = 'DatabaseDescriptionChanged',
  DefaultUserName = 'DefaultUserName',
  DefaultUserNameChanged = 'DefaultUserNameChanged',
  MaintenanceHistoryDays = 'MaintenanceHistoryDays',
  Color = 'Color',
  MasterKeyChanged = 'MasterKeyChanged',
  MasterKeyChangeRec = 'MasterKeyChangeRec',
  MasterKeyChangeForce = 'MasterKeyChangeForce',
  RecycleBinEnabled = 'RecycleBinEnabled',
  RecycleBinUUID = 'RecycleBinUUID',
  RecycleBinChanged = 'RecycleBinChanged',
  EntryTemplatesGroup = 'EntryTemplatesGroup',
  EntryTemplatesGroupChanged = 'EntryTemplatesGroupChanged',
  HistoryMaxItems = 'HistoryMaxItems',
  HistoryMaxSize = 'HistoryMaxSize',
  LastSelectedGroup = 'LastSelectedGroup',
  LastTopVisibleGroup = 'LastTopVisibleGroup',
  MemoryProtection = 'MemoryProtection',
  ProtectTitle = 'ProtectTitle',
  ProtectUserName = 'ProtectUserName',
  ProtectPassword = 'ProtectPassword',
  ProtectURL = 'ProtectURL',
  ProtectNotes = 'ProtectNotes',
  CustomIcons = 'CustomIcons',
  /** KDBX 3's attachment pool, of Binary elements. */
  Binaries = 'Binaries',

  // Custom data, of Meta, a group or an entry
  CustomData = 'CustomData',
  Item = 'Item',

  // Groups and entries
  Group = 'Group',
  Entry = 'Entry',
  UUID = 'UUID',
  Name = 'Name',
  Notes = 'Notes',
  IconID = 'IconID',
  CustomIconUUID = 'CustomIconUUID',
  Tags = 'Tags',
  PreviousParentGroup = 'PreviousParentGroup',
  IsExpanded = 'IsExpanded',
  DefaultAutoTypeSequence = 'DefaultAutoTypeSequence',
  EnableAutoType = 'EnableAutoType',
  EnableSearching = 'EnableSearching',
  LastTopVisibleEntry = 'LastTopVisibleEntry',
  ForegroundColor = 'ForegroundColor',
  BackgroundColor = 'BackgroundColor',
  OverrideURL = 'OverrideURL',
  QualityCheck = 'QualityCheck',
  /** An entry's field, as Key and Value. */
  String = 'String',
  Key = 'Key',
  Value = 'Value',
  /** An attachment of an entry (Key and a Value that refers to the pool), or one of KDBX 3's pool. */
  Binary = 'Binary',
  History = 'History',

  // Times
  Times = 'Times',
  CreationTime = 'CreationTime',
  LastModificationTime = 'LastModificationTime',
  LastAccessTime = 'LastAccessTime',
  ExpiryTime = 'ExpiryTime',
  Expires = 'Expires',
  UsageCount = 'UsageCount',
  LocationChanged = 'LocationChanged',

  // Auto-type
  AutoType = 'AutoType',
  Enabled = 'Enabled',
  DataTransferObfuscation = 'DataTransferObfuscation',
  DefaultSequence = 'DefaultSequence',
  Association = 'Association',
  Window = 'Window',
  KeystrokeSequence = 'KeystrokeSequence',

  // Deleted objects, under Root
  DeletedObjects = 'DeletedObjects',
  DeletedObject = 'DeletedObject',
  DeletionTime = 'DeletionTime',
}

export enum Attr {
  /** On a value masked with the inner stream. */
  Protected = 'Protected',
  /** On a plain value that a client keeps protected in memory. */
  ProtectInMemory = 'ProtectInMemory',
  /** KDBX 3 pool: an attachment's number, and whether its bytes are gzip-compressed. */
  ID = 'ID',
  Compressed = 'Compressed',
  /** An entry's attachment: the pool number it refers to. */
  Ref = 'Ref',
}

/**
 * Elements that a later version of the format brought, which a file of an
 * earlier version may hold all the same (another client wrote them, or the
 * file was converted down). The reader notes each one it met, and a save
 * writes it again in the file's own version: nothing read is dropped.
 */
export enum Newer {
  /** A group's Tags (4.1). */
  GroupTags = 'Group/Tags',
  /** A group's or an entry's PreviousParentGroup (4.1). */
  PreviousParentGroup = 'PreviousParentGroup',
  /** An entry's QualityCheck (4.1). */
  QualityCheck = 'QualityCheck',
  /** The LastModificationTime of a CustomData item (4.1). */
  ItemModified = 'Item/LastModificationTime',
  /** The meta's SettingsChanged (4.0). */
  SettingsChanged = 'SettingsChanged',
}
