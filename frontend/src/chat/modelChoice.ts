// Where the chat page keeps its model choice for new chats, read before the
// page's script runs too (the drawn first page shows it).
export const MODEL_PREF = 'chat.model';
